/*
 * Passes the command line to dazov_main, whose result becomes the exit status.
 */
#include "dazov_nrm.h"

int main(int argc, char** argv) { return dazov_main(argc, argv); }
