// SPDX-License-Identifier: MIT
// The command line: the command and its options, parsed with CLI11.
#include "cli/options.h"

#include "cli/naming.h"

#include <cmath>
#include <iostream>

#include <CLI/CLI.hpp>

#ifndef ORVFETCH_VERSION
#error "ORVFETCH_VERSION must name the project's version"
#endif

namespace orvfetch::cli {

namespace {

constexpr char kProgram[] = "orvfetch";

// Where the help's descriptions start: past the longest option and its value.
constexpr size_t kHelpColumn = 28;

// The options every command takes.  They are declared on the program and on
// each command alike, so that they may stand before or after the command's
// name and each command's help lists them.
void add_shared_options(CLI::App *app, Options *o)
{
    const char *group = "Options of every command";
    app->add_flag("-4", o->ipv4, "IPv4 addresses only")->group(group);
    app->add_flag("-6", o->ipv6, "IPv6 addresses only")->group(group);
    app->add_option("--proxy", o->proxy, "Proxy for http and https, http://[user:password@]host[:port]")
        ->type_name("URL")
        ->group(group);
    app->add_flag("--no-proxy", o->no_proxy, "Connect directly, whatever the environment names")->group(group);
    app->add_option("--timeout", o->timeout, "Seconds each network wait may take (0: no limit)")
        ->type_name("S")
        ->check(CLI::Range(0, kMaxTimeoutSeconds).description(""))
        ->default_str(std::to_string(kDefaultTimeoutSeconds))
        ->group(group);
    app->add_flag("-v", o->verbose, "The library's diagnostics on standard error")->group(group);
    app->add_flag("-q", o->quiet, "No progress and no per-file lines; errors still printed")->group(group);
    app->add_flag("--json", o->json, "One JSON object a line on standard output instead of text")->group(group);
}

// Builds the whole CLI11 tree. Every option of the program and of its three commands writes into
// the one Options it is given. The directory option is kept so its count can be asked later, since
// its value alone cannot tell a given "-d ." from the default.
struct Parser {
    CLI::App app{"Download, inspect and list file, http and https URLs.", kProgram};
    CLI::App *get = nullptr;
    CLI::App *stat = nullptr;
    CLI::App *list = nullptr;
    CLI::Option *directory = nullptr;
    CLI::Option *recursive = nullptr;

    explicit Parser(Options *o)
    {
        // --version makes CLI11 throw CallForVersion, whose text ("orvfetch " and the version) is
        // printed below with exit status 0.
        app.set_version_flag("--version", std::string(kProgram) + " " + ORVFETCH_VERSION);
        // Exactly one command must be named; a command line with none fails the parse, and the
        // ParseError handler below turns a stray first word into "unknown command".
        app.require_subcommand(1);
        app.get_formatter()->column_width(kHelpColumn);
        add_shared_options(&app, o);

        get = app.add_subcommand("get", "Download each URL into a file");
        // The same fields are bound again on the subcommand, so "-q get URL" and "get -q URL" set
        // the same o->quiet.
        add_shared_options(get, o);
        directory = get->add_option("-d,--directory", o->directory, "Where the files go")
                        ->type_name("DIR")
                        ->default_str(".");
        recursive = get->add_flag("-r,--recursive", o->recursive,
                                        "Each URL is a listing: download the files it names (one level)");
        get->add_option("-o,--output", o->output, "The file to write (a single URL only); - for standard output")
            ->type_name("FILE");
        get->add_option("-i,--input-file", o->input_files, "URLs from FILE too, one a line; - for standard input")
            ->type_name("FILE")
            ->allow_extra_args(false); // one file per -i: the words after it are URLs
        // The Range check's own description is emptied so the help shows only the text given,
        // which already states the bounds; default_str only feeds the help, the value's default is
        // the Options initializer.
        get->add_option("-j,--jobs", o->jobs, "Downloads at once (1 to 64)")
            ->type_name("N")
            ->check(CLI::Range(1, kMaxJobs).description(""))
            ->default_str(std::to_string(kDefaultJobs));
        get->add_option("--segments", o->segments, "Ranged connections for one large file (1 to 16)")
            ->type_name("N")
            ->check(CLI::Range(1, kMaxSegmentsOption).description(""))
            ->default_str("1");
        get->add_option("--retries", o->retries, "Retries after a failed attempt")
            ->type_name("N")
            ->check(CLI::Range(0, kMaxRetries).description(""))
            ->default_str(std::to_string(kDefaultRetries));
        get->add_option("--retry-wait", o->retry_wait, "Seconds before the first retry, doubled for each later one")
            ->type_name("S")
            ->check(CLI::Range(0.0, kMaxRetryWaitSeconds).description(""))
            ->default_str("1");
        get->add_flag("--no-resume", o->no_resume, "Start over instead of resuming an earlier run's partial file");
        get->add_flag("--newer", o->newer,
                      "Mirror: download only what is newer than the local file, keep the server's time");
        get->add_flag("--force", o->force, "Overwrite existing files");
        get->add_flag("--sync", o->sync, "Flush each file to disk before it takes its name");
        get->add_option("--pattern", o->pattern, "With -r: only the names that match this shell pattern")
            ->type_name("P");
        // An empty type name keeps the help from printing a type after URL.
        get->add_option("URL", o->urls, "The URLs to download")->type_name("");

        stat = app.add_subcommand("stat", "Print the size and modification time of each URL");
        add_shared_options(stat, o);
        // stat needs at least one URL.
        stat->add_option("URL", o->urls, "The URLs to inspect")->type_name("")->required();

        list = app.add_subcommand("list", "Print the URL of each entry of a directory listing");
        add_shared_options(list, o);
        list->add_option("--pattern", o->pattern, "Only the names that match this shell pattern")->type_name("P");
        // list takes exactly one URL: the listing to read.
        list->add_option("URL", o->urls, "The listing: an HTTP page or a local directory")
            ->type_name("")
            ->required()
            ->expected(1);
    }

    CLI::App *command_app(Command command)
    {
        switch (command) {
        case Command::get:
            return get;
        case Command::stat:
            return stat;
        case Command::list:
            return list;
        }
        // Reached only by a value outside the enum: the program's own app, whose help covers every
        // command.
        return &app;
    }
};

// Checks what CLI11 cannot express; returns the problem, or "" when none.
std::string check_combinations(const Options &o)
{
    // The shared exclusions hold for every command; the checks after the get test apply only to
    // get.
    if (o.ipv4 && o.ipv6)
        return "-4 and -6 exclude each other";
    if (!o.proxy.empty() && o.no_proxy)
        return "--proxy and --no-proxy exclude each other";
    if (o.command != Command::get)
        return "";
    if (o.urls.empty() && o.input_files.empty())
        return "no URL given";
    if (o.pattern && !o.recursive)
        return "--pattern needs -r";
    // Only command-line URLs are counted here; the URLs of -i files are counted against -o later,
    // through usage_error.
    if (o.output) {
        if (o.recursive)
            return "-o and -r exclude each other";
        if (o.urls.size() > 1)
            return "-o takes a single URL";
        if (o.to_stdout() && o.json)
            return "-o - and --json both write to standard output";
        if (o.to_stdout() && o.newer)
            return "--newer needs a local file; -o - writes to standard output";
        // Only the answer matters here; dir and name are thrown away. For example, "out/" or
        // "a/.." is refused.
        std::string dir, name;
        if (!o.to_stdout() && !split_output_path(*o.output, &dir, &name))
            return "-o needs the name of a file: " + *o.output;
    }
    return "";
}

} // namespace

// The letters always come in the order 4, 6, d, v; for example -4 -v gives "4v", and no option
// gives "".
std::string Options::library_flags() const
{
    std::string flags;
    if (ipv4)
        flags += '4';
    if (ipv6)
        flags += '6';
    if (no_proxy)
        flags += 'd';
    if (verbose)
        flags += 'v';
    return flags;
}

int Options::retry_wait_ms() const
{
    // Rounded to the nearest millisecond: 1.5 s gives 1500, 0.0004 s gives 0; the 3600 s bound
    // gives 3600000, within int.
    return static_cast<int>(std::lround(retry_wait * 1000));
}

std::optional<int> parse_command_line(int argc, char **argv, Options *options)
{
    // The parse writes straight into *options through the bindings, so the fields hold their
    // defaults or the given values once it returns.
    Parser parser(options);
    try {
        parser.app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        std::cout << parser.app.help();
        return 0;
    } catch (const CLI::CallForAllHelp &) {
        std::cout << parser.app.help("", CLI::AppFormatMode::All);
        return 0;
    } catch (const CLI::CallForVersion &e) {
        std::cout << e.what() << '\n';
        return 0;
    } catch (const CLI::ParseError &e) {
        std::string message = e.what();
        // A word that names no command reads better as such than as the
        // missing command CLI11 reports.
        if (parser.app.get_subcommands().empty() && !parser.app.remaining().empty())
            message = "unknown command: " + parser.app.remaining().front();
        std::cerr << kProgram << ": " << message << "\n\n" << parser.app.help();
        return kExitUsage;
    }
    // Parsing succeeded, so exactly one command was given; when it is neither stat nor list it is
    // get.
    if (parser.stat->parsed())
        options->command = Command::stat;
    else if (parser.list->parsed())
        options->command = Command::list;
    else
        options->command = Command::get;
    std::string problem = check_combinations(*options);
    // check_combinations sees only Options, where "-d ." cannot be told from the default, so this
    // test asks the parser whether -d was given.
    if (problem.empty() && options->output && parser.directory->count() > 0)
        problem = "-o and -d exclude each other";
    if (!problem.empty()) {
        // The help printed is the failing command's own, prefixed with the program name so its
        // usage line reads like the one after a parse.
        std::cerr << kProgram << ": " << problem << "\n\n" << parser.command_app(options->command)->help(kProgram);
        return kExitUsage;
    }
    return std::nullopt;
}

int usage_error(Command command, const std::string &message)
{
    // A throwaway Options takes the new parser's bindings; only the help text of the command is
    // used.
    Options scratch;
    Parser parser(&scratch);
    // Named with its program, as it is after a parse.
    std::cerr << kProgram << ": " << message << "\n\n" << parser.command_app(command)->help(kProgram);
    return kExitUsage;
}

} // namespace orvfetch::cli
