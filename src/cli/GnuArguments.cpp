// The GNU command line: which interface, the parse with CLI11, --help, and the GNU form of a
// legacy command line for the warnings of the legacy driver.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <set>
#include <sstream>

#include "cli/Driver.h"
#include "cli/FileQueries.h"
#include "cli/GnuDriver.h"
#include "cli/Workers.h"
#include "engine/Paths.h"

namespace zavrin {

namespace {

// Short options that take no value, that take one (the rest of the cluster or the next
// argument), and the one whose value is optional (-x[FORMAT], or -x FORMAT when FORMAT is xml or
// json).
constexpr std::string_view kShortFlags = "klqrhV";
// A letter from this set ends its cluster, because whatever follows it is its value: -kofile is -k
// and -o with the value "file", and -ok is -o with the value "k".
constexpr std::string_view kShortValued = "eoj";
// IsGnuOption recognises long options from these three sets, while the parser knows them from
// GnuApp. An option added to one has to be added to the other, or the warnings and the parse
// disagree on what an option is.
const std::set<std::string> kLongFlags = {"--keyframes", "--last-second", "--quiet",      "--recursive",
                                          "--help",      "--version",     "--keep-going", "--fail-fast",
                                          "--no-sync",   "--repair",      "--json",       "--dry-run",
                                          "--split"};
// Normalised also relies on this set to step over the word after such an option. A valued option
// left out would have its value rewritten when that value looks like an option: a following -x
// would turn into --report=xml.
const std::set<std::string> kLongValued = {"--extra",   "--output",  "--jobs",       "--min-age",
                                           "--entries", "--max-gap", "--share-blocks"};
// Normalised handles --check before it consults this set, so there only --report and --dump reach
// the lookup.
const std::set<std::string> kLongOptional = {"--report", "--dump", "--check"};

// The match is exact and case-sensitive, since it decides whether a word after -x is a format or a
// FILE: "-x json" asks for JSON, while "-x JSON" asks for xml and leaves JSON as a name.
bool IsFormat(const std::string& word) {
    return word == "xml" || word == "json";
}

// The arguments as CLI11 is given them: every optional format spelled --report=FORMAT or
// --dump=FORMAT (CLI11 would otherwise take a following FILE for the format), clusters of short
// options taken apart where they hold -x. A value is never looked into: -e -x stores "-x".
std::vector<std::string> Normalised(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Taken before any following argument is consumed. It stays valid through the cluster
        // loop, because each step there that advances i leaves the loop at once.
        const bool hasNext = i + 1 < args.size();
        // The "--" itself is passed along too, so that the parser treats the rest as names;
        // nothing after it is rewritten.
        if (a == "--") {
            out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
            break;
        }
        // Only the detached spellings are caught here. -eTEXT goes through the cluster code below,
        // and --extra=TEXT passes unchanged. With no next argument the option goes out alone, and
        // the parser reports the missing value.
        if (kLongValued.count(a) || a == "-e" || a == "-o" || a == "-j") {
            out.push_back(a);
            if (hasNext) out.push_back(args[++i]);
            continue;
        }
        if (a == "--check") {
            // Its level only as --check=LEVEL: a following word is always a FILE.
            out.push_back("--check=players");
            continue;
        }
        // Both -x and --report come out as --report=FORMAT, so the parser sees one spelling with
        // the value attached. "-x json a.flv" becomes "--report=json a.flv"; "-x a.flv" becomes
        // "--report=xml a.flv".
        if (a == "-x" || kLongOptional.count(a)) {
            const std::string name = a == "--dump" ? "--dump" : "--report";
            if (hasNext && IsFormat(args[i + 1])) {
                out.push_back(name + "=" + args[++i]);
            } else {
                out.push_back(name + "=xml");
            }
            continue;
        }
        // The "=" has to be the first one as well as the last character: --extra=a= keeps its
        // value "a=" and passes through whole.
        if (a.size() > 3 && a[0] == '-' && a[1] == '-' && a.back() == '=' && a.find('=') == a.size() - 1) {
            // --extra= is an empty value: CLI11 would take the next argument instead.
            out.push_back(a.substr(0, a.size() - 1));
            // The empty string has to be an argument of its own, as it is the value. Dropping it
            // would let the option swallow the word after it.
            out.push_back("");
            continue;
        }
        // Names, the empty argument, a lone "-" (standard input) and the remaining long options
        // need no rewriting. The length test comes first because the others index into the string.
        if (a.size() < 2 || a[0] != '-' || a[1] == '-') {
            out.push_back(a);
            continue;
        }
        // A cluster of short options.
        std::vector<std::string> parts;
        // The pieces are gathered in parts and reach out only once the whole cluster is known to
        // be good. "-kxjson" gives -k and --report=json; "-ko" followed by out.flv gives -k, -o
        // and out.flv.
        bool valueFollows = false, known = true;
        for (size_t j = 1; j < a.size(); ++j) {
            const char c = a[j];
            const std::string rest = a.substr(j + 1);
            if (kShortFlags.find(c) != std::string_view::npos) {
                parts.push_back(std::string("-") + c);
            } else if (kShortValued.find(c) != std::string_view::npos) {
                // The rest of the cluster stays attached as the value, even if it spells flags.
                // Only when nothing is left does the next argument become the value.
                parts.push_back(std::string("-") + c + rest);
                valueFollows = rest.empty();
                break;
            } else if (c == 'x') {
                // The format counts only if it is the entire rest of the cluster. In "-xk" the
                // rest is "k", so x yields --report=xml below and the loop goes on to read k as a
                // flag.
                if (IsFormat(rest)) {
                    parts.push_back("--report=" + rest);
                    break;
                }
                if (rest.empty() && hasNext && IsFormat(args[i + 1])) {
                    parts.push_back("--report=" + args[++i]);
                    break;
                }
                parts.push_back("--report=xml");
            } else {
                // One unknown letter rejects the whole cluster: the parts found so far are dropped
                // and the argument is passed on as it was typed.
                known = false;
                break;
            }
        }
        if (!known) {
            out.push_back(a);  // CLI11 names it as an unknown option
            continue;
        }
        out.insert(out.end(), parts.begin(), parts.end());
        // The value is copied here and i moves past it, so the next round of the loop does not
        // examine it. This is what keeps "-ke -x" storing "-x".
        if (valueFollows && i + 1 < args.size()) out.push_back(args[++i]);
    }
    return out;
}

// --help in the GNU layout: "-k, --keyframes", long-only options indented, FILE described in
// the text instead of a list of its own.
class GnuFormatter : public CLI::Formatter {
  public:
    // Descriptions start at this column. The texts in GnuApp are broken by hand to suit it, so a
    // change here calls for a look at their line lengths.
    GnuFormatter() { column_width(26); }
    std::string make_option_name(const CLI::Option* opt, bool positional) const override {
        if (positional) return opt->get_name(true, false);
        // Four blanks take the place of "-k, ", which lines the long-only options up with the
        // others. The loop over long names compares with the same four blanks to know that no name
        // has been written yet; otherwise it would print "    , --repair".
        std::string names = opt->get_snames().empty() ? "    " : "";
        for (const auto& name : opt->get_snames()) names += (names.empty() ? "-" : ", -") + name;
        for (const auto& name : opt->get_lnames())
            names += (names.empty() || names == "    " ? "--" : ", --") + name;
        return names;
    }
    // The text is printed exactly as given to option_text, with nothing put between it and the
    // name. Each option therefore brings its own separator: " PATH" starts with a blank,
    // "[=FORMAT]" does not.
    std::string make_option_opts(const CLI::Option* opt) const override { return opt->get_option_text(); }
    // The usage line first, as GNU tools print it, then the description.
    std::string make_description(const CLI::App*) const override { return ""; }
    // The description is printed from here, which is why make_description returns nothing: with
    // both, it would appear twice.
    std::string make_usage(const CLI::App* app, std::string) const override {
        return "Usage: zavrin [OPTIONS] FILE...\n\n" + app->get_description();
    }
    // Suppresses the separate list for FILE, which kDescription explains; its own description in
    // GnuApp is empty for the same reason.
    std::string make_positionals(const CLI::App*) const override { return ""; }
};

// ZAVRIN_VERSION is joined to its neighbours by literal concatenation, so it has to be a macro
// that expands to a string literal.
constexpr const char* kDescription =
    "Gives FLV video files a complete onMetaData block (zavrin " ZAVRIN_VERSION
    ").\n"
    "\n"
    "Reads each FILE, computes its metadata from the tags (duration, last\n"
    "timestamps, codec ids, picture size, frame rate, byte totals, on request a\n"
    "keyframe index) and writes the file anew with an onMetaData tag holding them:\n"
    "in place, or to -o. A FILE that is a directory stands for its .flv files\n"
    "(with -r, also those of its subdirectories); - is standard input, whose\n"
    "result goes to standard output unless -o says otherwise.\n";

constexpr const char* kFooter =
    "Exit status: 0 every file done (--check: every file agrees); 1 a file could\n"
    "not be read or written; 2 the command line is wrong; 3 --check: the metadata\n"
    "of a file disagrees with it.\n"
    "\n"
    "The legacy interface, zavrin inFile [outFile] [/v] [/s] [/x] [/k] [/l]\n"
    "[/eExtraData], is used when the first argument does not begin with \"-\".\n"
    "A file whose name begins with \"-\" is reached as ./-name, or after --.";

// The application; the values land in options.
struct GnuApp {
    // The options registered on app hold references to the members below and to the GnuOptions
    // passed in. The struct therefore has to stay where it was built, and that GnuOptions has to
    // outlive it.
    CLI::App app{kDescription, "zavrin"};
    // Raw text as typed. Apart from extra, which takes any text, ParseGnuArguments checks each and
    // converts it where needed, so that the error messages are the program's own.
    std::string report, dump, extra, output, jobs, minAge, check, entries, shareBlocks;
    // keepGoing is the default behaviour and is not read after the parse; the flag needs a place
    // to land and exists so that it can exclude --fail-fast.
    bool keepGoing = false, failFast = false;
    // The options belong to app. They are kept for their count(), which tells an option that was
    // not given from one given with an empty value.
    CLI::Option *reportOption, *dumpOption, *extraOption, *outputOption, *jobsOption, *minAgeOption,
        *checkOption, *entriesOption, *shareOption;
    std::string maxGap;
    CLI::Option* maxGapOption = nullptr;

    explicit GnuApp(GnuOptions& o) {
        app.formatter(std::make_shared<GnuFormatter>());
        // Unknown options are collected instead of thrown, which leaves ParseGnuArguments to
        // report them through UnknownOption with a suggestion.
        app.allow_extras();
        app.footer(kFooter);
        app.set_help_flag("-h,--help", "print this help and exit");
        // An ordinary flag, unlike --help, which stops the parse with an exception. The values of
        // other options are still checked when --version is given.
        app.add_flag("-V,--version", o.version, "print the version and exit");
        // TakeLast, here and on the options below, lets a later value override an earlier one: "-o
        // a -o b" writes to b. CLI11's default policy would refuse the repetition.
        outputOption = app.add_option("-o,--output", output,
                                      "write to PATH: a file (for one FILE), an existing\n"
                                      "directory (each output keeps its name), or -\n"
                                      "(standard output)")
                           ->option_text(" PATH")
                           ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
        app.add_flag("-r,--recursive", o.recursive, "a directory FILE includes its subdirectories");
        app.add_flag("-k,--keyframes", o.keyframes, "add a keyframe index (keyframes) for seeking");
        app.add_flag("-l,--last-second", o.lastSecond,
                     "add an onLastSecond cue tag one second before the\n"
                     "end");
        extraOption = app.add_option("-e,--extra", extra, "store TEXT under the name xtradata")
                          ->option_text(" TEXT")
                          ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
        // Registered as an option that requires a value. The bare form shown in the help works
        // only because Normalised has already turned it into --report=xml; the same holds for
        // --dump and --check.
        reportOption = app.add_option("-x,--report", report,
                                      "also write a report beside each output: NAME.xml,\n"
                                      "or NAME.json with json (-x json, --report=json)")
                           ->option_text("[=FORMAT]")
                           ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
        dumpOption = app.add_option("--dump", dump,
                                    "write nothing into FILE: print the metadata it\n"
                                    "holds, as xml (default) or json, on standard\n"
                                    "output (or to -o)")
                         ->option_text("[=FORMAT]")
                         ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
        checkOption = app.add_option("--check", check,
                                     "write nothing: print a line for each stored entry\n"
                                     "that the file contradicts (FILE: OK when none):\n"
                                     "those players read (LEVEL players, the default),\n"
                                     "or every computed one (strict); with -k a file\n"
                                     "without a keyframe index too; exit 3 if any")
                          ->option_text("[=LEVEL]")
                          ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
        // Both select options.mode, and the later test in ParseGnuArguments would silently win if
        // the two were allowed together.
        dumpOption->excludes(checkOption);
        entriesOption = app.add_option("--entries", entries,
                                       "which entries to write: full (the default: also\n"
                                       "those players and library tools read, rates from\n"
                                       "the stream) or classic (the legacy set and bytes)")
                            ->option_text("=SET")
                            ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
        app.add_flag("--repair", o.repair,
                     "read a damaged FILE on past its damage: skip what\n"
                     "cannot be trusted, recover tags whose true size\n"
                     "shows, and say what changed (--check: report it)");
        maxGapOption = app.add_option("--max-gap", maxGap,
                                      "with --repair: a step between pictures (audio\n"
                                      "frames, without video) of more than MS milliseconds\n"
                                      "forward is a jump, closed (default 500)")
                           ->option_text(" MS")
                           ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
        app.add_flag("--split", o.split,
                     "with --repair: cut a file whose codec configuration\n"
                     "changes (a new resolution) into parts there:\n"
                     "NAME.flv, NAME.part2.flv, ... (--check: say where)");
        jobsOption = app.add_option("-j,--jobs", jobs,
                                    "work on N files at once (default: the number of\n"
                                    "processors); outputs and result lines are those\n"
                                    "of -j 1, in the same order")
                         ->option_text(" N")
                         ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
        minAgeOption = app.add_option("--min-age", minAge,
                                      "leave alone every file modified less than SECONDS\n"
                                      "ago (it may still be being written)")
                           ->option_text(" SECONDS")
                           ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
        auto* keepOption = app.add_flag("--keep-going", keepGoing,
                                        "after a file fails, go on with the others (the\n"
                                        "default)");
        auto* failOption = app.add_flag("--fail-fast", failFast, "stop at the first file that fails");
        keepOption->excludes(failOption);
        app.add_flag("--no-sync", o.noSync,
                     "do not wait for the outputs to reach the disk (for\n"
                     "scratch work: a crash soon after may lose them)");
        shareOption = app.add_option("--share-blocks", shareBlocks,
                                     "pad the metadata so that the output can share the\n"
                                     "input's blocks: auto (where the file system\n"
                                     "shares them, for inputs of 1 MiB or more), always\n"
                                     "or never")
                          ->option_text("=WHEN")
                          ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
        app.add_flag("--json", o.json,
                     "print one JSON object per file (a line each) on\n"
                     "standard output instead of the result lines: its\n"
                     "names, status, cause, warnings and the entries\n"
                     "written (--check: the disagreements)");
        app.add_flag("--dry-run", o.dryRun,
                     "do everything but put the files in place: nothing\n"
                     "is written; the result lines say what would be");
        app.add_flag("-q,--quiet", o.quiet,
                     "print only failures and disagreements: no result\n"
                     "lines, warnings or progress");
        // The positional collects every argument that belongs to no option, in order.
        app.add_option("FILE", o.files, "");
    }
};

// On failure format keeps its value and error is filled. The message names the long option, which
// fits what was typed: a short -x that reaches this point always carries xml or json, so a bad
// format comes from --report=... or --dump=....
bool ParseFormat(const std::string& name, const std::string& value, DocumentFormat& format,
                 std::string& error) {
    if (value == "xml") {
        format = DocumentFormat::Xml;
    } else if (value == "json") {
        format = DocumentFormat::Json;
    } else {
        error = name + ": FORMAT is xml or json, not '" + value + "'";
        return false;
    }
    return true;
}

// --json takes standard output for its objects: refused where the FLV file or the dump goes
// there (the dump to standard output is the document itself: --dump=json gives it as JSON).
bool JsonHasStandardOutput(const GnuOptions& options, std::string& error) {
    // A dry run writes no document or FLV file, so standard output is free for the objects.
    if (!options.json || options.dryRun) return true;
    // Without -o only a dump goes to standard output by default. An injection then writes in
    // place, except for the input "-", which is tested separately below: "--json -" is refused,
    // "--json -o out.flv -" is accepted.
    const bool toStandardOutput = options.output ? *options.output == "-" : options.mode == GnuMode::Dump;
    const auto& files = options.files;
    const bool standardInput = std::find(files.begin(), files.end(), "-") != files.end();
    if (options.mode == GnuMode::Dump && toStandardOutput) {
        error = "--json: --dump writes its documents to standard output; give -o, or use --dump=json";
    } else if (options.mode == GnuMode::Inject && (toStandardOutput || (!options.output && standardInput))) {
        error = "--json: the FLV file goes to standard output; give -o";
    } else {
        return true;
    }
    return false;
}

// Edits (insertions, deletions, substitutions, swaps of neighbours) that turn a into b.
size_t EditDistance(const std::string& a, const std::string& b) {
    // d[i][j] is the number of edits that turn the first i characters of a into the first j of b.
    // The extra row and column stand for the empty prefix, so empty strings need no special case.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            // The three candidates are a deletion, an insertion and a substitution, which costs
            // nothing when the two characters are equal.
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
            // Two neighbours in swapped order count as one edit: "dupm" is 1 away from "dump",
            // where substitutions alone would make it 2. The test on i and j keeps the indices
            // from going below zero.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

// The message for an argument that is no option: for a long one, the nearest long option when
// one is near (a typing slip, or the start of exactly one name).
std::string UnknownOption(const CLI::App& app, const std::string& given) {
    if (given.size() < 3 || given.compare(0, 2, "--") != 0) return "unknown option " + given;
    // Only the part between "--" and "=" is compared, so --jsno=1 is looked up as "jsno". The
    // position of "=" counts from the start of given, hence the 2 taken off.
    const std::string name = given.substr(2, given.find('=') == std::string::npos ? std::string::npos
                                                                                  : given.find('=') - 2);
    std::string nearest, prefixed;
    // best starts one above the largest distance accepted, as the test below is strict. The limit
    // is 1 for names of up to five letters and 2 from six on, so that a short word is not matched
    // to an unrelated option.
    size_t best = std::max<size_t>(1, std::min<size_t>(2, name.size() / 3)) + 1, prefixes = 0;
    for (const CLI::Option* option : app.get_options()) {
        for (const std::string& candidate : option->get_lnames()) {
            // The empty name, from an argument such as "--=x", is a prefix of everything and is
            // kept out of the count.
            if (!name.empty() && candidate.compare(0, name.size(), name) == 0) {
                ++prefixes;
                prefixed = candidate;
            }
            const size_t distance = EditDistance(name, candidate);
            if (distance < best) {
                best = distance;
                nearest = candidate;
            }
        }
    }
    // A prefix is used only if no name was near enough and exactly one begins that way: --key
    // suggests --keyframes, while --re fits --recursive, --report and --repair and gets no
    // suggestion.
    if (nearest.empty() && prefixes == 1) nearest = prefixed;
    if (nearest.empty()) return "unknown option " + given;
    return "unknown option '" + given + "'; did you mean '--" + nearest + "'?";
}

}  // namespace

// Only the first argument decides: "in.flv -k" is a legacy command line. A lone "-" selects the
// GNU interface, while a leading "--" stays with the legacy one, which has its own meaning for it.
bool UsesGnuInterface(const std::vector<std::string>& args) {
    return !args.empty() && !args[0].empty() && args[0][0] == '-' && args[0] != "--";
}

bool ParseGnuArguments(const std::vector<std::string>& args, GnuOptions& options, std::string& error) {
    // Clears what an earlier call left. This comes before GnuApp is built and parses, since the
    // parser writes straight into options. After a false return options may be partly filled, and
    // only error is meaningful.
    options = GnuOptions{};
    GnuApp gnu(options);
    std::vector<std::string> reversed = Normalised(args);
    std::reverse(reversed.begin(), reversed.end());  // CLI11 takes its arguments back to front
    try {
        gnu.app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        // Returns before any value or the presence of a FILE is checked. CallForHelp derives from
        // ParseError, so its handler has to stay ahead of the general one.
        options.help = true;
        return true;
    } catch (const CLI::ParseError& e) {
        error = e.what();
        return false;
    }
    // With extras allowed, CLI11 2.1 also hands back the "--" it has obeyed.
    for (const std::string& extra : gnu.app.remaining()) {
        if (extra == "--") continue;
        error = UnknownOption(gnu.app, extra);
        return false;
    }
    if (gnu.reportOption->count() > 0) {
        options.report = true;
        if (!ParseFormat("--report", gnu.report, options.reportFormat, error)) return false;
    }
    if (gnu.dumpOption->count() > 0) {
        options.mode = GnuMode::Dump;
        if (!ParseFormat("--dump", gnu.dump, options.dumpFormat, error)) return false;
    }
    if (gnu.checkOption->count() > 0) {
        options.mode = GnuMode::Check;
        if (gnu.check == "strict") {
            options.checkStrict = true;
        } else if (gnu.check != "players") {
            error = "--check: LEVEL is players or strict, not '" + gnu.check + "'";
            return false;
        }
    }
    if (gnu.entriesOption->count() > 0) {
        if (gnu.entries == "classic") {
            options.entries = EntrySet::Classic;
        } else if (gnu.entries != "full") {
            error = "--entries: SET is full or classic, not '" + gnu.entries + "'";
            return false;
        }
    }
    // Set even for an empty text, so that -e "" remains distinct from no -e at all.
    if (gnu.extraOption->count() > 0) options.extra = gnu.extra;
    if (gnu.outputOption->count() > 0) {
        // Reached by --output= as well, which Normalised passes on as an empty value.
        if (gnu.output.empty()) {
            error = "--output: PATH is empty";
            return false;
        }
        options.output = gnu.output;
    }
    if (gnu.jobsOption->count() > 0) {
        const std::string& n = gnu.jobs;
        // The length limit keeps std::stoul within its range, so it cannot throw. Anything that is
        // not plain digits becomes 0 and fails the same range test as a typed 0; "+4" is refused,
        // "0008" counts as 8.
        const bool digits =
            !n.empty() && n.size() <= 4 && n.find_first_not_of("0123456789") == std::string::npos;
        const unsigned value = digits ? static_cast<unsigned>(std::stoul(n)) : 0;
        if (value < 1 || value > kMaxWorkers) {
            error =
                "--jobs: N is a whole number from 1 to " + std::to_string(kMaxWorkers) + ", not '" + n + "'";
            return false;
        }
        options.jobs = value;
    }
    if (gnu.minAgeOption->count() > 0) {
        const std::string& n = gnu.minAge;
        // Nine digits at most, so the conversion below cannot overflow. Zero is allowed here,
        // unlike for --jobs.
        if (n.empty() || n.size() > 9 || n.find_first_not_of("0123456789") != std::string::npos) {
            error = "--min-age: SECONDS is a whole number from 0 to 999999999, not '" + n + "'";
            return false;
        }
        options.minAge = std::stoull(n);
    }
    if (gnu.shareOption->count() > 0) {
        const std::string& when = gnu.shareBlocks;
        if (when == "auto") {
            options.shareBlocks = ShareBlocks::Auto;
        } else if (when == "always") {
            options.shareBlocks = ShareBlocks::Always;
        } else if (when == "never") {
            options.shareBlocks = ShareBlocks::Never;
        } else {
            error = "--share-blocks: WHEN is auto, always or never, not '" + when + "'";
            return false;
        }
    }
    if (gnu.maxGapOption->count() > 0) {
        const std::string& n = gnu.maxGap;
        // The order matters: std::stoul runs only on a short, non-empty string of digits and would
        // throw on an empty one. Eight digits also fit in 32 bits, so the cast below loses
        // nothing.
        if (n.empty() || n.size() > 8 || n.find_first_not_of("0123456789") != std::string::npos ||
            std::stoul(n) == 0) {
            error = "--max-gap: MS is a whole number from 1 to 99999999, not '" + n + "'";
            return false;
        }
        // Tested after the parse, so --repair may stand before or after --max-gap on the command
        // line.
        if (!options.repair) {
            error = "--max-gap needs --repair";
            return false;
        }
        options.maxGapMs = static_cast<uint32_t>(std::stoul(n));
    }
    if (options.split && !options.repair) {
        error = "--split needs --repair";
        return false;
    }
    options.failFast = gnu.failFast;
    // Records which of these options were typed, under their short names whichever spelling was
    // used: --output=a and -oa both add "-o". The order is that of this list, not of the command
    // line.
    for (const char* given : {"-o", "-r", "-k", "-l", "-e", "-x", "-j"}) {
        const std::string name = given;
        const auto* option = gnu.app.get_option_no_throw(name);
        if (option && option->count() > 0) options.given.push_back(name);
    }
    // Only the need for a FILE and the --json test are waived here; wrong values have already been
    // refused above.
    if (options.help || options.version) return true;
    if (options.files.empty()) {
        error = "no FILE given";
        return false;
    }
    // Has to come last, as it depends on the final mode, output and files.
    return JsonHasStandardOutput(options, error);
}

std::string GnuHelpText() {
    // Declared before gnu, which holds references into it. Nothing is parsed: the help comes from
    // the same definitions the parser uses, so the two cannot drift apart.
    GnuOptions options;
    GnuApp gnu(options);
    return gnu.app.help();
}

bool IsGnuOption(const std::string& arg) {
    if (arg.rfind("--", 0) == 0) {
        // A value after "=" is cut off first: --jobs=4 is looked up as --jobs. A bare "--" is in
        // none of the sets and gives false.
        const std::string name = arg.substr(0, arg.find('='));
        return kLongFlags.count(name) || kLongValued.count(name) || kLongOptional.count(name);
    }
    if (arg.size() < 2 || arg[0] != '-') return false;
    for (size_t j = 1; j < arg.size(); ++j) {
        const char c = arg[j];
        // The rest of the cluster is this option's value and may hold any character, so the search
        // ends here: "-kofile" is an option, "-kz" is not.
        if (kShortValued.find(c) != std::string_view::npos) return true;
        if (kShortFlags.find(c) == std::string_view::npos && c != 'x') return false;
    }
    return true;
}

std::vector<std::string> GnuFormOf(const std::vector<std::string>& legacyArgs) {
    // Options already in GNU form, translated legacy options and names are kept apart, because the
    // result puts all options ahead of the files. "in.flv out.flv /k" becomes "-k -o out.flv
    // in.flv".
    std::vector<std::string> options, legacy, names;
    const auto takesValue = [](const std::string& arg) {
        return arg == "-e" || arg == "-o" || arg == "-j" || kLongValued.count(arg) ||
               (arg.size() == 2 && arg[0] == '-' && kShortValued.find(arg[1]) != std::string_view::npos) ||
               (arg.size() > 2 && arg[0] == '-' && arg[1] != '-' &&
                kShortValued.find(arg.back()) != std::string_view::npos && IsGnuOption(arg));
    };
    bool dump = false, optionsEnded = false;
    for (size_t i = 0; i < legacyArgs.size(); ++i) {
        const std::string& arg = legacyArgs[i];
        if (optionsEnded) {
            names.push_back(arg);
        } else if (arg == "--") {
            optionsEnded = true;
        } else if (arg == "/s" || arg == "/S") {
            legacy.push_back("-q");
        } else if (arg == "/x" || arg == "/X") {
            legacy.push_back("-x");
        } else if (arg == "/k" || arg == "/K") {
            legacy.push_back("-k");
        } else if (arg == "/l" || arg == "/L") {
            legacy.push_back("-l");
        } else if (arg == "/v" || arg == "/V") {
            // Only noted for now: the --dump form needs the first name, which may come later.
            dump = true;
        } else if ((arg.rfind("/e", 0) == 0 || arg.rfind("/E", 0) == 0) &&
                   ClassifyArguments({arg}).names.empty()) {
            // Reached only when the legacy driver itself counts the argument as the option; an
            // existing path that begins with "/e" falls through to the names. The text goes out as
            // a word of its own, so a bare /e keeps its empty value.
            legacy.push_back("-e");
            legacy.push_back(arg.substr(2));
        } else if (arg.size() > 1 && arg[0] == '-' && !PathExists(arg) && IsGnuOption(arg)) {
            // An argument that names something existing does not get here, even if it is spelled
            // like an option; it stays a name, as in the legacy interface.
            options.push_back(arg);
            if (i + 1 < legacyArgs.size()) {
                // For an optional value the next word is taken only if it is a format: after "-x
                // json" both words move to the options, after "-x a.flv" the file stays a name.
                const bool optional = arg == "-x" || kLongOptional.count(arg);
                if (takesValue(arg) || (optional && IsFormat(legacyArgs[i + 1])))
                    options.push_back(legacyArgs[++i]);
            }
        } else {
            names.push_back(arg);
        }
    }
    std::vector<std::string> form = options;
    form.insert(form.end(), legacy.begin(), legacy.end());
    std::vector<std::string> files;
    if (dump && !names.empty()) {
        // /v writes NAME.xml beside the input; --dump -o does the same (a directory: its own).
        const bool directory = IsDirectory(names[0]);
        form.insert(form.end(), {"--dump", "-o", directory ? names[0] : ReplaceExtension(names[0], ".xml")});
        // Only the first name is used, since a legacy dump ignores an output name.
        files.push_back(names[0]);
    } else {
        // The second name is the legacy output and becomes -o. The first and any beyond the second
        // are passed on as files.
        if (names.size() > 1) form.insert(form.end(), {"-o", names[1]});
        for (size_t i = 0; i < names.size(); ++i)
            if (i != 1) files.push_back(names[i]);
    }
    // A single "--" covers all the files. It can be added here because every option is already in
    // form; anything after it would be read as a name.
    for (const std::string& file : files)
        if (!file.empty() && file[0] == '-') {
            form.push_back("--");
            break;
        }
    form.insert(form.end(), files.begin(), files.end());
    return form;
}

}  // namespace zavrin
