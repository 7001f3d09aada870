// The messim commands, declared group by group on the command line. Each
// function adds its commands' options and a callback that chooses the
// action to run once the whole command line is parsed.
#pragma once

#include "cli/commands.h"
#include "cli/options.h"

namespace messim::cli {

void add_init_command(const CommandLine& line);      // init: the database, its demo data, its certificate
void add_serve_commands(const CommandLine& line);    // serve, certificate
void add_data_commands(const CommandLine& line);     // show, product add, unit add/hold/release, login add
void add_fault_command(const CommandLine& line);     // fault set/clear/list
void add_scenario_command(const CommandLine& line);  // scenario export

}  // namespace messim::cli
