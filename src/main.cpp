/*
 * Program entry point: passes the command-line arguments to app_main and returns its result as the
 * exit status.
 */
#include "app/run.h"

int main(int argc, char** argv) { return arv::app::app_main(argc, argv); }
