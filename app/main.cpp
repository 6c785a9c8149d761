/*
 * Hands the command line to VantoMain and returns its exit status.
 */
#include "app/startup.h"

int main(int argc, char** argv) { return vanto::VantoMain(argc, argv); }
