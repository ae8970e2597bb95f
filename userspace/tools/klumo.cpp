// klumo: the bus from a shell (cli.cpp).
#include "cli.h"

int main(int argc, char **argv) { return klumo::tools::klumo_main(argc, argv); }
