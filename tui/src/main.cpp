#include "session/startup.h"

#include <malloc.h>

int main(int argc, char** argv) {
    // A handful of threads, none allocating hot: an arena each only keeps
    // their freed pages resident.
    mallopt(M_ARENA_MAX, 2);
    return kestrel::run_program(argc, argv);
}
