#include "startup.h"

int main(int argc, char** argv) { return kestrel::run_program(argc, argv); }
