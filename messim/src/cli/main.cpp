// messim: an MES server for station testing. It speaks SQL Server's TDS
// protocol and runs the MES stored procedures over SQLite.
#include "cli/commands.h"

int main(int argc, char** argv) { return messim::cli::run(argc, argv); }
