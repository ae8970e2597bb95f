"""klumo for Python against klumo-sim: calls, publishing, handlers' errors,
timeouts, payload bounds, closing while a call waits, asyncio."""

import asyncio
import errno
import sys
import threading
import time

import pytest

import klumo
import klumo.aio
from conftest import ECHO_REPLY, ECHO_REQUEST, pump

SERVED = 102  # the echo's count of requests served, published


def test_a_call_gets_the_echo_of_any_payload_up_to_the_bound(sim):
    with klumo.Endpoint() as ep:
        assert ep.backend == "sim"
        for payload in (b"", b"hello", bytes(range(256)) * 32):
            assert ep.call(klumo.KERNEL, ECHO_REQUEST, payload, ECHO_REPLY) == payload
        assert len(bytes(range(256)) * 32) == klumo.MAX_PAYLOAD
        # Any bytes-like payload.
        assert ep.call(0, ECHO_REQUEST, bytearray(b"ba"), ECHO_REPLY) == b"ba"
        assert ep.call(0, ECHO_REQUEST, memoryview(b"xmvx")[1:3], ECHO_REPLY) == b"mv"
        with pytest.raises(TypeError):
            ep.call(0, ECHO_REQUEST, "text", ECHO_REPLY)


@pytest.mark.parametrize(
    "op, code, err",
    [
        # One past the bound, whichever way it is sent.
        (lambda ep: ep.send_to(0, 300, bytes(klumo.MAX_PAYLOAD + 1)), klumo.MSG_ERR_TOOLONG, None),
        (lambda ep: ep.send(300, bytes(klumo.MAX_PAYLOAD + 1)), klumo.MSG_ERR_TOOLONG, None),
        (lambda ep: ep.call(0, 100, bytes(klumo.MAX_PAYLOAD + 1), 101), klumo.MSG_ERR_TOOLONG,
         None),
        # Ids the bus refuses.
        (lambda ep: ep.send_to(0, 32, b""), klumo.MSG_ERR, errno.EINVAL),
        (lambda ep: ep.attach(12289, lambda *a: None), klumo.MSG_ERR, errno.EINVAL),
        (lambda ep: ep.call(0, 100, b"", 20480), klumo.MSG_ERR, errno.EINVAL),
        # Nobody there.
        (lambda ep: ep.send_to(4242, 300, b"x"), klumo.MSG_ERR, errno.ECONNREFUSED),
        (lambda ep: ep.call(4242, 300, b"x", 301), klumo.MSG_ERR, errno.ECONNREFUSED),
    ],
)
def test_failures_raise_with_the_bus_code_and_its_name(sim, op, code, err):
    with klumo.Endpoint() as ep:
        with pytest.raises(klumo.Error) as e:
            op(ep)
        assert isinstance(e.value, OSError)
        assert e.value.code == code
        assert e.value.name == {klumo.MSG_ERR: "MSG_ERR",
                                klumo.MSG_ERR_TOOLONG: "MSG_ERR_TOOLONG"}[code]
        assert e.value.errno == err
        # The endpoint goes on working.
        assert ep.call(0, ECHO_REQUEST, b"still", ECHO_REPLY) == b"still"


def test_attaching_twice_and_detaching_what_is_not_attached(sim):
    with klumo.Endpoint() as ep:
        def h(*a):
            pass
        ep.attach(300, h)
        with pytest.raises(klumo.Error) as e:
            ep.attach(300, h)
        assert (e.value.code, e.value.name) == (klumo.MSG_ERR_EXIST, "MSG_ERR_EXIST")
        ep.detach(300, h)
        ep.detach(300, h)
        with pytest.raises(OverflowError):
            ep.attach(1 << 32, h)


def test_timeouts(sim):
    with klumo.Endpoint() as ep, klumo.Endpoint() as silent:
        silent.attach(300, lambda *a: None)
        for dst, msg_id, reply_id in ((0, ECHO_REQUEST, 103), (silent.id, 300, 301)):
            start = time.monotonic()
            with pytest.raises(klumo.Timeout) as e:
                ep.call(dst, msg_id, b"x", reply_id, timeout=0.2)
            assert 0.15 < time.monotonic() - start < 10
            assert isinstance(e.value, TimeoutError)
            assert (e.value.code, e.value.errno) == (klumo.MSG_ERR, errno.ETIMEDOUT)
        with pytest.raises(klumo.Timeout):
            ep.call(silent.id, 300, b"x", 301, timeout=0)
        with pytest.raises(ValueError):
            ep.call(0, ECHO_REQUEST, b"", ECHO_REPLY, timeout=-1)


def test_a_reply_is_only_what_the_called_endpoint_sends(sim):
    with klumo.Endpoint() as caller, klumo.Endpoint() as callee, klumo.Endpoint() as other:
        def answer(msg_id, payload, sender):
            other.send_to(sender, 301, b"impostor")
            callee.send_to(sender, 301, payload.upper())
        callee.attach(300, answer)
        served = threading.Event()
        t = threading.Thread(target=lambda: pump([callee], served.is_set))
        t.start()
        try:
            assert caller.call(callee.id, 300, b"abc", 301) == b"ABC"
        finally:
            served.set()
            t.join()


def test_publishing_reaches_every_subscriber_and_the_sender_is_known(sim):
    subs = [klumo.Endpoint() for _ in range(3)]
    got = {s.id: [] for s in subs}
    for s in subs:
        s.attach(400, lambda msg_id, p, sender, s=s: got[s.id].append((msg_id, p, sender)))
    with klumo.Endpoint() as pub:
        # The publisher learns its subscribers from their answers to the
        # query it sent on opening; until then a publish may reach fewer.
        assert pump(subs + [pub], lambda: (pub.send(400, b"news") or True)
                    and all(got.values()))
        for s in subs:
            msg_id, payload, sender = got[s.id][0]
            assert (msg_id, payload, sender) == (400, b"news", pub.id)
    for s in subs:
        s.close()


def test_the_kernels_publish_reaches_python_subscribers(sim):
    a, b = klumo.Endpoint(), klumo.Endpoint()
    counts = {a.id: [], b.id: []}
    for ep in (a, b):
        ep.attach(SERVED, lambda i, p, s, ep=ep: counts[ep.id].append(int.from_bytes(p, "little")))
    # The kernel learns of them from their announces; keep asking until it
    # publishes to both.
    assert pump([a, b], lambda: (a.send_to(0, ECHO_REQUEST, b"") or True)
                and all(counts.values()))
    a.close()
    b.close()


def test_a_handlers_exception_is_reported_and_dispatch_goes_on(sim, monkeypatch):
    seen, errors = [], []
    with klumo.Endpoint(on_error=errors.append) as ep:
        def bad(msg_id, payload, sender):
            raise ValueError(payload)
        ep.attach(20481, bad)
        ep.attach(20481, lambda i, p, s: seen.append(p))  # runs first: the newest
        ep.attach(20482, lambda i, p, s: seen.append(p))
        for i, p in ((20481, b"one"), (20482, b"two"), (20481, b"three")):
            ep.send_to(ep.id, i, p)
        assert pump([ep], lambda: len(seen) == 3)
        assert seen == [b"one", b"two", b"three"]
        assert [e.args for e in errors] == [(b"one",), (b"three",)]
        assert all(isinstance(e, ValueError) and e.__traceback__ for e in errors)

    # Without on_error: to sys.unraisablehook, never dropped.
    hooked = []
    monkeypatch.setattr(sys, "unraisablehook", hooked.append)
    with klumo.Endpoint() as ep:
        ep.attach(20481, lambda *a: 1 / 0)
        ep.send_to(ep.id, 20481, b"")
        assert pump([ep], lambda: hooked)
        assert isinstance(hooked[0].exc_value, ZeroDivisionError)
        # And an on_error that fails itself goes there too.
    with klumo.Endpoint(on_error=lambda e: [][0]) as ep:
        ep.attach(20481, lambda *a: 1 / 0)
        ep.send_to(ep.id, 20481, b"")
        assert pump([ep], lambda: len(hooked) == 2)
        assert isinstance(hooked[1].exc_value, IndexError)


def test_a_handler_cannot_wait_on_its_own_endpoint_nor_close_it(sim):
    errors = []
    with klumo.Endpoint(on_error=errors.append) as ep:
        ep.attach(20481, lambda *a: ep.call(0, ECHO_REQUEST, b"", ECHO_REPLY))
        ep.attach(20482, lambda *a: ep.close())
        ep.send_to(ep.id, 20481, b"")
        ep.send_to(ep.id, 20482, b"")
        assert pump([ep], lambda: len(errors) == 2)
        assert all(isinstance(e, RuntimeError) for e in errors)
        assert not ep.closed


def test_closing_while_a_call_waits_ends_the_call(sim):
    ep = klumo.Endpoint()
    silent = klumo.Endpoint()
    silent.attach(300, lambda *a: None)
    outcome = []

    def caller():
        try:
            ep.call(silent.id, 300, b"", 301, timeout=None)
        except BaseException as e:
            outcome.append(e)
    threads = [threading.Thread(target=caller) for _ in range(3)]
    for t in threads:
        t.start()
    time.sleep(0.2)  # let them wait; one in the call, two for their turn
    start = time.monotonic()
    ep.close()
    for t in threads:
        t.join(timeout=10)
    assert time.monotonic() - start < 5
    assert len(outcome) == 3 and all(isinstance(e, klumo.Closed) for e in outcome)
    assert ep.closed
    ep.close()  # again: nothing
    for op in (ep.fileno, ep.dispatch, lambda: ep.send(300, b""),
               lambda: ep.call(0, ECHO_REQUEST, b"", ECHO_REPLY)):
        with pytest.raises(klumo.Closed):
            op()
    silent.close()


def test_a_signal_during_a_call_is_handled_by_python(sim):
    """KeyboardInterrupt (or any signal handler's exception) ends a waiting
    call; a handler that raises nothing lets it wait on to its deadline."""
    import signal
    with klumo.Endpoint() as ep, klumo.Endpoint() as silent:
        silent.attach(300, lambda *a: None)
        seen = []
        old = signal.signal(signal.SIGALRM, lambda *a: seen.append(1))
        try:
            signal.setitimer(signal.ITIMER_REAL, 0.05, 0.05)
            start = time.monotonic()
            with pytest.raises(klumo.Timeout):
                ep.call(silent.id, 300, b"", 301, timeout=0.5)
            assert time.monotonic() - start >= 0.5 and len(seen) >= 2

            def interrupt(*a):
                raise KeyboardInterrupt
            signal.signal(signal.SIGALRM, interrupt)
            with pytest.raises(KeyboardInterrupt):
                ep.call(silent.id, 300, b"", 301, timeout=None)
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, old)
        # The endpoint is fine afterwards.
        assert ep.call(0, ECHO_REQUEST, b"after", ECHO_REPLY) == b"after"


def test_a_dispatch_while_another_thread_calls_leaves_it_to_that_thread(sim):
    with klumo.Endpoint() as ep:
        got = []
        ep.attach(20481, lambda i, p, s: got.append(threading.current_thread()))
        ep.send_to(ep.id, 20481, b"")
        result = []
        t = threading.Thread(target=lambda: result.append(
            ep.call(0, ECHO_REQUEST, b"t", ECHO_REPLY)))
        t.start()
        while t.is_alive():
            ep.dispatch()
        t.join()
        assert result == [b"t"]
        assert len(got) == 1


def test_asyncio_calls_and_handlers_in_the_loop(sim):
    async def main():
        with klumo.Endpoint() as server, klumo.Endpoint() as client:
            server.attach(300, lambda i, p, s: server.send_to(s, 301, p[::-1]))
            with klumo.aio.serve(server):
                replies = await asyncio.gather(
                    klumo.aio.call(client, server.id, 300, b"abc", 301),
                    klumo.aio.call(client, 0, ECHO_REQUEST, b"kernel", ECHO_REPLY),
                )
                assert replies == [b"cba", b"kernel"]
                with pytest.raises(klumo.Timeout) as e:
                    await klumo.aio.call(client, server.id, 300, b"x", 302, timeout=0.1)
                assert e.value.errno == errno.ETIMEDOUT
            # Closing the endpoint ends a call that awaits.
            waiting = asyncio.ensure_future(
                klumo.aio.call(client, server.id, 300, b"x", 302, timeout=None))
            await asyncio.sleep(0.05)
            client.close()
            with pytest.raises(klumo.Closed):
                await asyncio.wait_for(waiting, 10)
    asyncio.run(main())


def test_a_pending_call_driven_by_hand(sim):
    with klumo.Endpoint() as ep:
        came = []
        pc = ep.start_call(0, ECHO_REQUEST, b"hand", ECHO_REPLY, lambda: came.append(1))
        assert pc.reply() in (None, b"hand")
        assert pump([ep], lambda: came)
        assert pc.reply() == b"hand"
        pc.end()
        pc.end()
        with pytest.raises(ValueError):
            pc.reply()


def test_publish_counts_what_it_reached_and_wait_handler_waits_for_a_handler(sim):
    with klumo.Endpoint() as pub:
        with pytest.raises(klumo.Timeout) as e:
            pub.wait_handler(400, timeout=0.1)
        assert e.value.errno == errno.ETIMEDOUT
        assert pub.publish(400, b"nobody") == 0
        with pytest.raises(klumo.Error) as e:
            pub.publish(400, bytes(klumo.MAX_PAYLOAD + 1))
        assert e.value.code == klumo.MSG_ERR_TOOLONG
        with pytest.raises(klumo.Error) as e:
            pub.wait_handler(32, timeout=0)
        assert e.value.errno == errno.EINVAL

        subs = [klumo.Endpoint() for _ in range(3)]
        got = {s.id: [] for s in subs}
        for s in subs:
            s.attach(400, lambda i, p, sender, s=s: got[s.id].append((p, sender)))
        pub.wait_handler(400, timeout=20)
        # The others' announces come in as pub dispatches.
        assert pump([pub] + subs, lambda: pub.publish(400, b"news") == 3)
        assert pump(subs, lambda: all(got.values()))
        assert all(g[-1] == (b"news", pub.id) for g in got.values())
        # Itself counts too, when it handles the id.
        pub.attach(400, lambda *a: None)
        assert pub.publish(400, b"all") == 4
        for s in subs:
            s.close()


def test_closing_while_wait_handler_waits_ends_it(sim):
    ep = klumo.Endpoint()
    outcome = []

    def waiter():
        try:
            ep.wait_handler(401, timeout=None)
        except BaseException as e:
            outcome.append(e)
    t = threading.Thread(target=waiter)
    t.start()
    time.sleep(0.1)
    start = time.monotonic()
    ep.close()
    t.join(timeout=30)
    assert time.monotonic() - start < 5
    assert len(outcome) == 1 and isinstance(outcome[0], klumo.Closed)


def test_the_bus_going_away_ends_waits_with_econnreset(sim):
    """klumo-sim stops while calls wait, blocking and in asyncio."""
    with klumo.Endpoint() as blocking, klumo.Endpoint() as awaiting, klumo.Endpoint() as silent:
        silent.attach(300, lambda *a: None)
        outcome = []

        def waiter():
            try:
                blocking.call(silent.id, 300, b"", 301, timeout=None)
            except BaseException as e:
                outcome.append(e)
        t = threading.Thread(target=waiter)
        t.start()

        async def main():
            loop = asyncio.get_running_loop()
            reported = []
            loop.set_exception_handler(lambda loop, ctx: reported.append(ctx["exception"]))
            waiting = asyncio.ensure_future(
                klumo.aio.call(awaiting, silent.id, 300, b"", 301, timeout=None))
            await asyncio.sleep(0.2)
            sim.terminate()
            with pytest.raises(klumo.Error) as e:
                await asyncio.wait_for(waiting, 20)
            assert e.value.errno == errno.ECONNRESET
            assert [r.errno for r in reported] == [errno.ECONNRESET]
        asyncio.run(main())
        t.join(timeout=20)
        assert len(outcome) == 1 and outcome[0].errno == errno.ECONNRESET
        # What was queued before the hang-up is dispatched first.
        with pytest.raises(klumo.Error) as e:
            for _ in range(100):
                silent.poll(5)
        assert e.value.errno == errno.ECONNRESET


def test_poll_waits_and_dispatches(sim):
    with klumo.Endpoint() as ep:
        got = []
        ep.attach(20481, lambda i, p, s: got.append(p))
        while ep.poll(0.05):  # the bus's own frames of joining
            pass
        start = time.monotonic()
        assert ep.poll(0.1) == 0
        assert time.monotonic() - start >= 0.1
        ep.send_to(ep.id, 20481, b"x")
        while not got:
            ep.poll(5)
        assert got == [b"x"]
