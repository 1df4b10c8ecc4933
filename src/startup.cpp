/*
 * Turns a command line into a world's arguments and a program's own options, or into a message and
 * a status to end with. startup_options_read goes first: it sorts argv into positional words,
 * named parameters, the resume path and the program's options, without converting any world value.
 * startup_world_read then converts what the startup holds, over the example world's values or
 * against a saved world. The startup keeps pointers into argv, so argv must outlive it.
 */
#include "startup.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "arg_table.h"

namespace blobule {

namespace {

constexpr const char* help_option = "--help";
constexpr const char* resume_option = "--resume";
constexpr int help_width = 24;

// The result is false every time, so that a caller can print, set the status and stop in one
// return statement.
bool refused(const program_text* p, const std::string& message, int* status) {
    std::fprintf(stderr, "%s: %s\n", p->name, message.c_str());
    *status = startup_bad_option_status;
    return false;
}

// The counterpart for functions that return the status itself, where anything but 0 tells the
// caller to stop.
int refused_argument(const program_text* p, const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", p->name, message.c_str());
    return startup_bad_argument_status;
}

// "  --name VALUE", padded to the help's column, then the line of help.
std::string help_line(const std::string& left, const char* help) {
    std::string line = "  " + left;
    // "  --help" has 8 characters and gets 16 spaces. A line already 24 long or more gets two,
    // which keeps the words apart; the test also keeps the unsigned subtraction from wrapping.
    line += line.size() < help_width ? std::string(help_width - line.size(), ' ') : "  ";
    return line + help + "\n";
}

std::string world_synopsis(const program_text* p) {
    const std::string lead = std::string(p->name) + " [options]";
    std::string positional;
    for (const arg_entry& e : arg_table) {
        // The ten on two lines, the second under the first's arguments.
        if (arg_index(&e) == 5) {
            positional.push_back('\n');
            // 7 is the length of "usage: ", so the second line's "<" falls under the first's; each
            // name brings its own leading space.
            positional.append(lead.size() + 7, ' ');
        }
        positional.append(" <").append(e.name).append(">");
    }
    return "usage: " + lead + positional + "\n       " + lead +
           " [--NAME VALUE]...   (the world's parameters by name)\n       " + p->name +
           " --resume FILE " + p->resume_synopsis + "[options] [the world's arguments, as saved]\n";
}

// A column of the parameters' table, padded to width.
std::string padded(const std::string& text, size_t width) {
    // Text as long as the column or longer still gets one space, which pushes the rest of its row
    // right: "name" at width 19 gets 15.
    std::string column = text;
    column.append(text.size() < width ? width - text.size() : 1, ' ');
    return column;
}

// False even when the help is written, since false means that the program ends here; *status tells
// success, 0, from failure.
bool help_write(const program_text* p, int* status) {
    const std::string text = startup_help(p);
    // The flush is checked too: stdio may hold the text in its buffer, and a full disk would then
    // show only when it is written out.
    if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
        std::fflush(stdout) == 0) {
        *status = 0;
        return false;
    }
    return refused(p, std::string("--help: the standard output: ") + std::strerror(errno), status);
}

// The option named arg among the program's own, or null.
const program_option* own_option(const program_text* p, const char* arg) {
    // Names are compared with their dashes, unlike arg_named's, which gets the word past the first
    // two characters.
    for (size_t k = 0; k < p->options_nb; k++)
        if (std::strcmp(arg, p->options[k].name) == 0)
            return &p->options[k];
    return nullptr;
}

// A world parameter given by name, the value at argv[*i + 1].
bool named_read(startup* s, const program_text* p, const arg_entry* e, int argc,
                const char* const* argv, int* i, int* status) {
    const char* arg = argv[*i];
    // Tested before argv[*i + 1] is used as the value. The word that follows is taken whatever it
    // looks like, even if it starts with "--".
    if (*i + 1 == argc)
        return refused(p, std::string("option ") + arg + " needs a value", status);
    const size_t k = arg_index(e);
    if (s->named[k] != nullptr) {
        // The spellings told apart, where a user may not see that both name one parameter.
        if (std::strcmp(s->named_as[k], arg) == 0)
            return refused(p, std::string("option ") + arg + " is given twice", status);
        return refused(
            p, std::string(e->name) + " is given twice, as " + s->named_as[k] + " and " + arg,
            status);
    }
    // Also serves as the sign that some parameter was named: startup_world_read tests it for null.
    if (s->first_named == nullptr)
        s->first_named = arg;
    s->named_as[k] = arg;
    // *i is left on the value, so that the caller's loop steps over it to the next option.
    s->named[k] = argv[++*i];
    s->world_words.push_back(arg);
    s->world_words.push_back(s->named[k]);
    return true;
}

// The named values over a, each read whole; 0, or the message given and the status.
int named_apply(const startup* s, const program_text* p, args* a) {
    // Parameters not named keep what a already holds, so the caller must fill a first. A refusal
    // can leave a with some of the values changed.
    for (const arg_entry& e : arg_table) {
        const char* text = s->named[arg_index(&e)];
        if (text == nullptr)
            continue;
        if (const std::string fault = arg_convert_whole(&e, a, text); !fault.empty())
            return refused_argument(p, std::string(e.name) + " must be " + fault + ", not " + text);
    }
    return 0;
}

// The world's arguments as given, without a saved world; 0 or the message and the status.
int given_read(const startup* s, const program_text* p, args* a) {
    // The texts that the values came from go to args_fault with them. When parameters are named,
    // entries left out are null.
    const char* const* texts = s->named;
    if (!s->positional.empty()) {
        if (s->positional.size() != args_nb)
            return refused_argument(
                p, std::to_string(s->positional.size()) +
                       " arguments for the world, which takes all ten in their order, or "
                       "parameters by name (see --help)");
        // The count was checked just above, so each index is within the positional words and every
        // parameter gets a value.
        for (const arg_entry& e : arg_table)
            arg_convert(&e, a, s->positional[arg_index(&e)]);
        texts = s->positional.data();
    } else if (const int status = named_apply(s, p, a); status != 0) {
        return status;
    }
    if (const std::string fault = args_fault(a, texts); !fault.empty())
        return refused_argument(p, fault);
    return 0;
}

}  // namespace

std::string startup_help(const program_text* p) {
    std::string text = world_synopsis(p) + "\n" + p->what + "\n\nOptions:\n";
    for (size_t k = 0; k < p->options_nb; k++) {
        const program_option& o = p->options[k];
        text += help_line(
            std::string(o.name) + (o.value != nullptr ? std::string(" ") + o.value : ""), o.help);
    }
    text += help_line("--resume FILE",
                      "go on from the world saved in FILE; arguments given must be its own");
    text += help_line(help_option, "print this help and end");
    text +=
        "\nThe world's parameters, by position in this order, or by name as --NAME VALUE\n"
        "(--prob-new-food as well as --prob_new_food); a name left out takes its default, the\n"
        "example world's:\n\n";
    // The widths 19, 23 and 8 are repeated in the rows below; both must change together or the
    // headings leave their columns.
    text += "  " + padded("name", 19) + padded("accepted values", 23) + padded("default", 8) +
            "meaning\n";
    for (const arg_entry& e : arg_table)
        text += "  " + padded(e.name, 19) + padded(e.range != nullptr ? e.range : "any", 23) +
                padded(e.fallback, 8) + e.meaning + "\n";
    return text + "\nExample:\n  " + p->example + "\n";
}

bool startup_options_read(startup* s, const program_text* p, void* options, int argc,
                          const char* const* argv, int* status) {
    bool resume_given = false;
    std::vector<bool> seen(p->options_nb, false);
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        // Only two dashes make an option, so a negative number such as -5 counts as a positional
        // argument.
        if (std::strncmp(arg, "--", 2) != 0) {
            s->positional.push_back(arg);
            s->world_words.push_back(arg);
            continue;
        }
        // Acted on as soon as it is met: a mistake before it is refused first, and words after it
        // are not looked at.
        if (std::strcmp(arg, help_option) == 0)
            return help_write(p, status);
        // The world's names are tried before the program's own, so a name in both tables would go
        // to the world.
        if (const arg_entry* e = arg_named(arg + 2)) {
            if (!named_read(s, p, e, argc, argv, &i, status))
                return false;
            continue;
        }
        const program_option* own = own_option(p, arg);
        const bool resume = std::strcmp(arg, resume_option) == 0;
        if (own == nullptr && !resume)
            return refused(p, std::string("unknown option ") + arg, status);
        // own is not null when resume is false, because unknown words were refused just above.
        const bool takes_value = resume || own->value != nullptr;
        if (takes_value && i + 1 == argc)
            return refused(p, std::string("option ") + arg + " needs a value", status);
        // A second value would silently win over the first.
        bool* given = resume ? &resume_given : nullptr;
        if (own != nullptr) {
            // The option's place in the table, which is also its place in seen.
            const size_t k = static_cast<size_t>(own - p->options);
            if (seen[k])
                return refused(p, std::string("option ") + arg + " is given twice", status);
            seen[k] = true;
        } else if (*given) {
            return refused(p, std::string("option ") + arg + " is given twice", status);
        } else {
            *given = true;
        }
        const char* value = takes_value ? argv[++i] : nullptr;
        if (resume) {
            // Only the path is kept here; the file is opened in startup_world_read, once the whole
            // line has been read.
            s->resume_path = value;
        } else if (!own->read(options, value)) {
            *status = startup_bad_option_status;
            return false;
        }
    }
    // Tested after the loop, since the two ways can be mixed in either order on the line.
    if (s->first_named != nullptr && !s->positional.empty())
        return refused(p,
                       "the world is given both by position and by name (" +
                           std::string(s->first_named) + "): give it one way",
                       status);
    return true;
}

int startup_world_read(const startup* s, const program_text* p, args* a, saved_world* resumed,
                       struct stat* read_from) {
    const bool named = s->first_named != nullptr;
    if (s->resume_path == nullptr) {
        // Neither a world nor a file to resume: the help goes to stderr and the status is 1,
        // unlike --help, which writes to stdout and ends with 0.
        if (s->positional.empty() && !named) {
            std::fputs(startup_help(p).c_str(), stderr);
            return startup_bad_argument_status;
        }
        *a = args_example();
        // Named values replace the example's one by one; ten positional ones replace them all.
        return given_read(s, p, a);
    }
    // Positional arguments are checked before the file is read, as blobule checks them.
    if (!s->positional.empty())
        if (const int status = given_read(s, p, a); status != 0)
            return status;
    const std::string resume = std::string(resume_option) + " " + s->resume_path + ": ";
    std::string why;
    if (!saved_world_read(s->resume_path, resumed, &why, read_from)) {
        std::fprintf(stderr, "%s: %s%s\n", p->name, resume.c_str(), why.c_str());
        return startup_bad_option_status;
    }
    if (named) {
        // Those named over the saved ones, held to the rules before they are compared.
        *a = resumed->arguments;
        // Laid over the saved values, so a parameter that is not named agrees by itself and only a
        // named one can differ.
        if (const int status = named_apply(s, p, a); status != 0)
            return status;
        if (const std::string fault = args_fault(a, s->named); !fault.empty())
            return refused_argument(p, fault);
    }
    // a holds the positional values from given_read, or the saved ones with the named laid over.
    // With neither given, a is not filled yet and there is nothing to compare.
    if (named || !s->positional.empty())
        if (const std::string difference = args_difference(a, &resumed->arguments);
            !difference.empty()) {
            std::fprintf(stderr, "%s: %s%s\n", p->name, resume.c_str(), difference.c_str());
            return startup_bad_option_status;
        }
    *a = resumed->arguments;
    return 0;
}

}  // namespace blobule
