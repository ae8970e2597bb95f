#!/bin/sh
# DKMS keeps klumo's Module.symvers where other modules' builds look for it:
# <install tree>/<kernel>/klumo/Module.symvers (/lib/modules/... by default).
#   dkms-symvers.sh build DKMS-TREE VERSION KERNEL ARCH   (in the build directory)
#   dkms-symvers.sh install|remove DKMS-TREE VERSION KERNEL ARCH INSTALL-TREE
set -eu
action=$1 kept=$2/klumo/$3/$4/$5
case $action in
build)
	# The build directory goes once this returns: keep the file beside
	# the built module.
	install -D -m 0644 kernel/linux/Module.symvers "$kept/Module.symvers" ;;
install)
	install -D -m 0644 "$kept/Module.symvers" "$6/$4/klumo/Module.symvers" ;;
remove)
	rm -f "$6/$4/klumo/Module.symvers"
	rmdir "$6/$4/klumo" 2>/dev/null || true ;;
esac
