"""A broker of MQTT 3.1.1 only, as old brokers are: a proxy in front of a
real one that answers a CONNECT of MQTT 5 as a 3.1.1 broker does (CONNACK,
return code 1: unacceptable protocol version) and passes everything else
through.
    old-broker.py LISTEN-PORT BROKER-PORT"""
import socket
import sys
import threading


def read_exactly(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def pipe(a, b):
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            b.sendall(data)
    except OSError:
        pass
    for s in (a, b):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def serve(client, upstream_port):
    try:
        head = read_exactly(client, 1)
        length = b""
        while True:  # the remaining length, 1 to 4 bytes
            byte = read_exactly(client, 1)
            length += byte
            if byte[0] < 0x80 or len(length) == 4:
                break
        # protocol name (2 + 4 bytes, "MQTT") and the protocol level
        variable = read_exactly(client, 7)
        if variable[6] == 5:
            client.sendall(bytes([0x20, 0x02, 0x00, 0x01]))
            client.close()
            return
        upstream = socket.create_connection(("127.0.0.1", upstream_port))
        upstream.sendall(head + length + variable)
        threading.Thread(target=pipe, args=(upstream, client), daemon=True).start()
        pipe(client, upstream)
    except (EOFError, OSError):
        client.close()


def main():
    listen_port, upstream_port = int(sys.argv[1]), int(sys.argv[2])
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", listen_port))
    server.listen(16)
    print("listening", flush=True)
    while True:
        client, _ = server.accept()
        threading.Thread(target=serve, args=(client, upstream_port), daemon=True).start()


main()
