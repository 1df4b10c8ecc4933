// How blobule-headless and blobule-explore start: their options, the world's arguments (ten by
// position, or by name with the example world's values for those left out, or a saved world's),
// --help, and the messages and statuses of each refusal.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <vector>

#include "main.h"
#include "saved_world.h"

namespace blobule {

// A bad argument, as for blobule; a bad option, such as the world given twice over.
inline constexpr int startup_bad_argument_status = 1;
inline constexpr int startup_bad_option_status = 2;

// One of a program's own options: its name, its value's name in the help (null: a flag), its
// line of help, and where its value goes.
struct program_option {
    const char* name;
    const char* value;
    const char* help;
    // The value (null for a flag) read into the program's options; false with the message given.
    bool (*read)(void* options, const char* value);
};

// What the help and the messages of a program say.
struct program_text {
    const char* name;             // what each message starts with
    const char* what;             // one sentence: what the program does
    const char* resume_synopsis;  // the options beside --resume in the synopsis
    const program_option* options;
    size_t options_nb;
    const char* example;  // a command line that runs
};

// The world as the command line gives it, and the options blobule-headless and blobule-explore
// share.
struct startup {
    const char* resume_path = nullptr;
    std::vector<const char*> positional;
    const char* named[args_nb] = {};       // by arg_table's order, the text given by name, or null
    const char* named_as[args_nb] = {};    // the spelling of each name given
    const char* first_named = nullptr;     // the first name given, as spelt
    std::vector<const char*> world_words;  // the world's arguments, as given, in order
};

// The help: the synopsis, the options with a line each, the ten parameters with their ranges
// and defaults, and the example.
std::string startup_help(const program_text* p);

// argv read, options wherever they stand: the program's own into options, the shared ones and
// the world's into s; "--help" writes the help on stdout. True to go on; false with *status to
// end with, 0 after the help, or startup_bad_option_status with the message given.
bool startup_options_read(startup* s, const program_text* p, void* options, int argc,
                          const char* const* argv, int* status);

// The world's arguments into a: the ten by position, read as blobule reads them, or those
// named with the example world's for the rest; or the saved world that --resume names, into
// resumed, with which those given must agree. A command line that gives no world gets the
// help on stderr. The saved world's file, when asked, into *read_from. 0, or the message given
// and the status to end with.
int startup_world_read(const startup* s, const program_text* p, args* a, saved_world* resumed,
                       struct stat* read_from = nullptr);

}  // namespace blobule
