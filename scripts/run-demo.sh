#!/bin/sh
# The bus running on the user-mode kernel, with endpoints talking.
echo "The user-mode kernel (klumo-sim) is not built yet; only the tests run." >&2
exit 1
