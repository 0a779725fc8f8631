// pavi: show, play and synthesize sounds with the Pavi library.

#include "commands.h"
#include "file_output.h"
#include "text.h"
#include "waves.h"

#include <CLI/CLI.hpp>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

namespace {

// known_command() checks the first argument against these names before CLI11 sees it, so each must
// match a name given to add_subcommand(). A command added there but not here would be refused as
// unknown.
constexpr const char *command_names[] = {"info", "play", "tone"};

// Serves as the footer of pavi's own help and closes the help of each command, so it has to hold
// for all three. Status 1 comes, among others, from main()'s catch blocks, and 2 from a refused
// command line.
std::string exit_statuses()
{
    return "Exit status:\n"
           "  0        success, also after a quit key\n"
           "  1        a file could not be played or written, or the audio system failed\n"
           "  2        a wrong command line\n"
           "  128 + N  ended by signal N (SIGINT, SIGTERM, SIGHUP, ...)\n";
}

// Built when called, since glyph() chooses between each symbol and its plain spelling at run time.
// The limits on speed, tempo and pitch repeat those that read_play_options() enforces on the
// options, so the two change together.
std::string play_keys()
{
    // The leading std::string makes the chain of + join strings; two bare character pointers
    // cannot be added.
    return std::string("Keys, while it plays in the foreground of a terminal (none with "
                       "--output):\n"
                       "  space      pause or play on\n"
                       "  ") +
           glyph("\u2190 \u2192", "<- ->") +
           "        seek 5 s back or forth in the sound (quick presses add up)\n" +
           "  + = ]      faster (" + glyph("\u00d7", "x") + " 1.25, up to 16)\n" +
           "  - [        slower (" + glyph("\u00f7", "/") + " 1.25, down to 1/16)\n" +
           "  1          speed 1, the direction kept\n"
           "  r          reverse (not once a tempo or pitch is set)\n"
           "  { }        tempo slower or faster, the pitch kept (" +
           glyph("\u00f7 \u00d7", "/ x") +
           " 1.25, 0.25 to 4; not backwards)\n"
           "  ( )        pitch a semitone down or up, the tempo kept (-24 to 24; not backwards)\n"
           "  l          loop on or off\n"
           "  9 0        volume down or up by 2 dB (also / and *)\n"
           "  m          mute or sound\n"
           "  n p        next or previous file\n"
           "  q, Q, Esc  quit\n\n"
           "Times are seconds (90, 1.5) or [h:]mm:ss[.t] (1:30, 1:02:03.5).\n\n";
}

// An unknown or missing command, said before the options are parsed; false
// when there is one.
bool known_command(int argc, char **argv)
{
    // A dash in the command's place can only be one of pavi's own options, compared whole:
    // "--version" passes, "--version=1" and a lone "-" do not. Options of a command, such as
    // --speed, are refused here too, because the command must come first.
    if (argc > 1 && argv[1][0] == '-') {
        for (const char *top : {"-h", "--help", "--version", "--list-devices"})
            if (std::strcmp(argv[1], top) == 0)
                return true;
        usage_error(std::string("unknown option ") + argv[1]);
        return false;
    }
    if (argc > 1)
        for (const char *name : command_names)
            if (std::strcmp(argv[1], name) == 0)
                return true;
    // Without this second test a bare "pavi" would read past its arguments to name a command that
    // was not given.
    if (argc > 1)
        usage_error(std::string("unknown command ") + argv[1] +
                    ": the commands are info, play and tone");
    else
        usage_error("a command is required: info, play or tone");
    // Each way here has already printed its message, so the caller just returns 2. Once true is
    // returned, argument 1 is known to exist, which the caller relies on when it compares
    // arguments[1].
    return false;
}

// "--loop" takes a count only as "--loop=N" or "--loop N" with N in digits;
// alone it loops until a key stops it. Rewritten for CLI11 as "--loop=N" or
// "--loop=endless".
std::vector<std::string> with_loop_counts(int argc, char **argv)
{
    // A copy, since entries are joined and removed below. The loop starts at 2 to pass over the
    // program's name and the command, and runs for every command: a --loop given to tone is
    // rewritten as well and then refused by unknown_option().
    std::vector<std::string> arguments(argv, argv + argc);
    for (size_t i = 2; i < arguments.size(); ++i) {
        // After "--" everything is a file name, even one spelled "--loop".
        if (arguments[i] == "--")
            break;
        // "--loop=3" is already in the joined form and stays as it is.
        if (arguments[i] != "--loop")
            continue;
        // Only digits count, so "--loop a.wav" leaves a.wav as a file and "--loop -3" does not
        // take -3 as its count. A file whose name is all digits has to stand elsewhere or after
        // "--". The empty string is excluded first because all_of is true for it. The lambda takes
        // unsigned char because isdigit is undefined for negative values.
        const bool count_follows = i + 1 < arguments.size() && !arguments[i + 1].empty() &&
                                   std::all_of(arguments[i + 1].begin(), arguments[i + 1].end(),
                                               [](unsigned char c) { return std::isdigit(c); });
        if (count_follows) {
            // "--loop", "3", "a.wav" becomes "--loop=3", "a.wav". The count has to be erased, or
            // it would be parsed again as a file named 3.
            arguments[i] += "=" + arguments[i + 1];
            arguments.erase(arguments.begin() + long(i) + 1);
        } else {
            // read_play_options() compares against this exact word, so the two spellings must stay
            // the same.
            arguments[i] += "=endless";
        }
    }
    // Every --loop before a "--" now carries its value after '=', so neither unknown_option() nor
    // CLI11 takes the argument after it for that value.
    return arguments;
}

// The first option a command does not know, named before anything else is
// said about its command line; empty when it knows them all.
std::string unknown_option(CLI::App &command, const std::vector<std::string> &arguments)
{
    // Walks the arguments much as the parser will, skipping the command, files and the values of
    // options, so that a typing error is reported in preference to a missing value or a wrong
    // number elsewhere on the line.
    for (size_t i = 2; i < arguments.size(); ++i) {
        const std::string &argument = arguments[i];
        if (argument == "--")
            break;
        // A file, standard input or a negative number.
        if (argument.size() < 2 || argument[0] != '-' || std::isdigit((unsigned char)argument[1]) ||
            argument[1] == '.')
            continue;
        // "--speed=2" is looked up as "--speed"; without '=', find gives npos and substr keeps the
        // whole argument.
        const std::string name = argument.substr(0, argument.find('='));
        // Help is left to the parse, which answers it by throwing CallForHelp.
        if (name == "-h" || name == "--help")
            continue;
        // The lookup gives null for a name the command lacks. The second test also turns down a
        // match with the positional FILE, which is not an option one can type with a dash.
        const CLI::Option *option = command.get_option_no_throw(name);
        if (!option || !option->nonpositional())
            return name;
        // In "--device -x", -x is the device's name and must not be reported as an option. Flags
        // expect no value and skip nothing; with '=' the argument is longer than the name, and the
        // value is already part of it.
        if (option->get_items_expected_min() > 0 && name.size() == argument.size())
            ++i; // its value
    }
    return "";
}

// CLI11's words for what it refuses, in pavi's.
std::string parse_error_text(const CLI::ParseError &error)
{
    // CLI11 puts the option's name before the first colon, so a missing value for "--speed: ..."
    // becomes "--speed needs a value". For arguments left over, the part after the colon lists
    // them: "...not expected: b.wav" becomes "unexpected argument b.wav". Other errors keep
    // CLI11's own text, such as a --replay-gain outside its two choices.
    const std::string what = error.what();
    const std::string before_colon = what.substr(0, what.find(':'));
    if (dynamic_cast<const CLI::ArgumentMismatch *>(&error))
        return before_colon + " needs a value";
    if (dynamic_cast<const CLI::ExtrasError *>(&error))
        return "unexpected argument " + what.substr(what.find(": ") + 2);
    return what;
}

// The value of a time option, or a usage error.
std::optional<double> time_value(const std::string &name, const std::string &text, bool given,
                                 std::string &wrong)
{
    // An option left out gives nullopt without an error, while one given but unreadable gives
    // nullopt and sets `wrong`. The caller therefore has to look at `wrong` before it takes
    // nullopt to mean "not given".
    if (!given)
        return std::nullopt;
    std::optional<double> seconds = parse_time(text);
    // Only the first complaint is kept, so the caller can read several times in a row and check
    // once.
    if (!seconds && wrong.empty())
        wrong = name + " must be seconds or [h:]mm:ss[.t], not " + text;
    return seconds;
}

// The value of --rate: frames per second, a whole number.
std::string read_rate(const std::string &text, unsigned &rate)
{
    std::optional<double> value = parse_number(text);
    // Accepts 1 to 10,000,000, which an unsigned holds exactly. A NaN differs from its own floor
    // and is refused by the second test. On failure `rate` keeps what it had.
    if (!value || *value != std::floor(*value) || *value < 1.0 || *value > 1e7)
        return "--rate must be a whole number above 0, not " + text;
    rate = unsigned(*value);
    return "";
}

// The value of --output, a file pavi can write.
std::string read_output(const CLI::App &command, const std::string &output)
{
    // An empty name otherwise stands for "no --output, use a device". The count tells that apart
    // from an explicit empty argument, as in --output "".
    if (command.count("--output") && output.empty())
        return "--output needs a file name (- for standard output)";
    return output.empty() ? "" : output_problem(output);
}

// Used by play and tone alike. The two limits nearly agree: +24 dB is a factor of 10^(24/20),
// about 15.85, just under 16.
const char *const volume_range =
    "--volume must be a factor from 0 to 16 or a level in dB up to +24dB, such as 0.5 or -6dB";

// The play options from their texts; what is wrong with them, or "".
std::string read_play_options(play_options &play, const CLI::App &command, const std::string &speed,
                              const std::string &tempo, const std::string &pitch,
                              const std::string &loop, const std::string &start,
                              const std::string &end, const std::string &duration,
                              const std::string &volume, const std::string &quality,
                              const std::string &rate, const std::string &channels)
{
    // Collects complaints about the three times only; every other check returns at once. An early
    // return leaves `play` partly filled, so the caller must not run it unless the result is "".
    // CLI11 has already stored the files, output, device, ReplayGain choice and flags in `play`;
    // the rest arrive as text so that the messages can be pavi's own.
    std::string wrong;
    if (play.files.empty())
        return "a sound file is required (- for standard input)";
    if (const std::string problem = read_output(command, play.output); !problem.empty())
        return problem;
    // --output renders through an engine without a device, so a chosen device would have no
    // effect.
    if (!play.output.empty() && command.count("--device"))
        return "--device and --output cannot both be given";
    if (command.count("--speed")) {
        std::optional<double> value = parse_number(speed);
        if (!value)
            return "--speed: " + speed + " is not a number";
        play.speed = *value;
    }
    // Checked even without --speed, on the value `play` starts with. Taking the magnitude lets one
    // range cover both directions: -2 passes, 0 and 0.05 do not. Written as a negated "inside the
    // range", the test refuses NaN too, for which every comparison is false; the tempo, pitch and
    // volume checks do the same.
    const double magnitude = std::fabs(play.speed);
    if (!(magnitude >= 1.0 / 16.0 && magnitude <= 16.0))
        return "--speed must be between 0.0625 and 16, or between -16 and -0.0625";
    if (command.count("--tempo")) {
        std::optional<double> value = parse_number(tempo);
        if (!value || !(*value >= 0.25 && *value <= 4.0))
            return "--tempo must be between 0.25 and 4, not " + tempo;
        play.tempo = *value;
    }
    if (command.count("--pitch")) {
        std::optional<double> value = parse_number(pitch);
        if (!value || !(*value >= -24.0 && *value <= 24.0))
            return "--pitch must be between -24 and 24 semitones, not " + pitch;
        play.semitones = *value;
    }
    // What counts is that the option was given, not its value: "--speed -1 --tempo 1" is refused
    // although a tempo of 1 changes nothing. The speed has to be read before this point.
    if ((command.count("--tempo") || command.count("--pitch")) && play.speed < 0.0)
        return "--tempo and --pitch play forward: not with a negative --speed";
    if (command.count("--loop")) {
        // The word with_loop_counts() puts in for a --loop without a number.
        if (loop == "endless") {
            play.plays = endless;
            if (!play.output.empty())
                return "--loop without a count never ends, and a file must: give a count, as "
                       "--loop=3";
        } else {
            std::optional<double> count = parse_number(loop);
            // The bound of 1e9 and the whole-number test make the conversion to uint64_t exact.
            // Zero is refused, since N counts all plays, not repeats: 1 plays the file once.
            if (!count || *count < 1.0 || *count != std::floor(*count) || *count > 1e9)
                return "--loop=N must be a whole number of plays, 1 or more, not " + loop;
            play.plays = uint64_t(*count);
        }
    }
    // All three are read before `wrong` is looked at; when several are unreadable, the first in
    // this order is named.
    play.start_second = time_value("--start", start, command.count("--start"), wrong);
    play.end_second = time_value("--end", end, command.count("--end"), wrong);
    play.duration = time_value("--duration", duration, command.count("--duration"), wrong);
    if (!wrong.empty())
        return wrong;
    // Both would fix where playing stops, and could disagree.
    if (play.end_second && play.duration)
        return "--end and --duration cannot both be given";
    if (play.duration && !(*play.duration > 0.0))
        return "--duration must be above 0";
    // What holds for every file; the rest (a time past a file's end) is
    // said of the file, which is left out.
    if (play.start_second && *play.start_second < 0.0)
        return "--start must be 0 or later, not " + start;
    if (play.end_second && *play.end_second < 0.0)
        return "--end must be 0 or later, not " + end;
    // Backwards, time runs down: with --speed -1, --start 10 --end 4 is right and --start 4 --end
    // 10 is refused; forwards it is the other way round. Equal times are refused in both
    // directions, as nothing would be played. With only one of the two given, there is nothing to
    // compare yet.
    const bool backward = play.speed < 0.0;
    if (play.start_second && play.end_second &&
        (backward ? !(*play.end_second < *play.start_second)
                  : !(*play.end_second > *play.start_second)))
        return std::string("--end must come after --start in the direction it plays, ") +
               (backward ? "below " : "above ") + seconds_text(*play.start_second);
    if (command.count("--volume")) {
        std::optional<double> value = parse_volume(volume);
        if (!value || !(*value >= 0.0 && *value <= loudest))
            return volume_range;
        play.volume = *value;
    }
    if (command.count("--quality")) {
        constexpr std::pair<const char *, PV_quality> qualities[] = {{"drop", PV_QUALITY_DROP},
                                                                     {"linear", PV_QUALITY_LINEAR},
                                                                     {"cubic", PV_QUALITY_CUBIC},
                                                                     {"sinc", PV_QUALITY_SINC}};
        // An exact match, upper and lower case included. The end of the array means no name
        // matched, so it must be tested before `found` is read.
        const auto *found = std::find_if(std::begin(qualities), std::end(qualities),
                                         [&](const auto &named) { return quality == named.first; });
        if (found == std::end(qualities))
            return "--quality must be drop, linear, cubic or sinc, not " + quality;
        play.quality = found->second;
    }
    if (command.count("--rate"))
        if (const std::string problem = read_rate(rate, play.rate); !problem.empty())
            return problem;
    if (command.count("--channels")) {
        // A NaN fails the whole-number test, and the limits keep the conversion to int exact.
        std::optional<double> value = parse_number(channels);
        if (!value || *value != std::floor(*value) || *value < 1.0 || *value > 32.0)
            return "--channels must be a whole number from 1 to 32, not " + channels;
        play.channels = int(*value);
    }
    return "";
}

// Checks the tone's options in the manner of read_play_options(): "" when all is well, else the
// first problem, with `tone` partly filled. Wave, frequency and duration are checked even when not
// given, so the defaults in tone_options have to pass as well.
std::string read_tone_options(tone_options &tone, const CLI::App &command,
                              const std::string &frequency, const std::string &seconds,
                              const std::string &rate, const std::string &volume)
{
    const std::vector<std::string> names = wave_names();
    if (std::find(names.begin(), names.end(), tone.wave) == names.end())
        return "--wave must be sine, square, saw, triangle or noise, not " + tone.wave;
    if (const std::string problem = read_output(command, tone.output); !problem.empty())
        return problem;
    // Must come before the frequency, whose limit for a file is half this rate: at 44100, 22049 Hz
    // passes and 22050 is refused. For a device the same 22050 passes here and is left to be
    // checked against the device's rate.
    if (command.count("--rate"))
        if (const std::string problem = read_rate(rate, tone.rate); !problem.empty())
            return problem;
    if (command.count("--freq")) {
        std::optional<double> value = parse_number(frequency);
        if (!value)
            return "--freq: " + frequency + " is not a number";
        tone.frequency = *value;
    }
    // Below half the rate, too, once the rate the device takes is known; a
    // file takes the rate asked, before anything is written.
    if (!(tone.frequency > 0.0) || (!tone.output.empty() && !(tone.frequency < tone.rate / 2.0)))
        return frequency_range(tone.rate);
    if (command.count("--seconds")) {
        // Read as a time, so 1:30 means 90 seconds.
        std::optional<double> value = parse_time(seconds);
        if (!value)
            return "--seconds must be seconds or [h:]mm:ss[.t], not " + seconds;
        tone.seconds = *value;
    }
    // Zero, negative values and NaN fail the first comparison; 86400 itself is allowed.
    if (!(tone.seconds > 0.0 && tone.seconds <= 86400.0))
        return "--seconds must be above 0 and at most 86400 (a day)";
    if (command.count("--volume")) {
        std::optional<double> value = parse_volume(volume);
        if (!value || !(*value >= 0.0 && *value <= loudest))
            return volume_range;
        tone.volume = *value;
    }
    return "";
}

// Reads the command line and runs its command; returns the exit status.
int parse_and_run_command(int argc, char **argv)
{
    // Comes first so that a mistyped command gets pavi's message, and so that arguments[1] can be
    // read below.
    if (!known_command(argc, argv))
        return 2;
    CLI::App app{"Show, play and synthesize sounds with the Pavi library.", "pavi"};
    app.set_version_flag("--version", PAVI_VERSION);
    bool list_devices = false;
    app.add_flag("--list-devices", list_devices,
                 "List the output devices, the default one marked *");
    // Exactly one command is required, except for "pavi --list-devices", which stands alone; 0
    // lifts the requirement. known_command() has made sure of what argument 1 can be.
    app.require_subcommand(argc > 1 && std::strcmp(argv[1], "--list-devices") == 0 ? 0 : 1);
    app.footer(exit_statuses());

    info_options info;
    CLI::App *info_command =
        app.add_subcommand("info", "Show the format and levels of sound files");
    // FILE is not marked as required, here or for play. The missing file is reported after the
    // parse in pavi's words, and "pavi play --list-devices" can do without one.
    info_command->add_option("FILE", info.files, "Sound files (- for standard input)");
    info_command->add_flag("-v,--verbose", info.verbose,
                           "Show the decoder's messages and which reader loaded each file");
    info_command->add_flag("--linear", info.linear,
                           "Draw the waveform on a linear scale, not in dB");
    info_command->add_flag("--json", info.json, "One JSON object per file, for scripts");
    info_command->footer(exit_statuses());

    play_options play;
    // Options whose values pavi parses itself are bound to strings, so CLI11 does not judge them:
    // -6dB, 1:30 and "endless" are no plain numbers. read_play_options() turns them into the
    // fields of `play`.
    std::string speed, tempo, pitch, loop, start, end, duration, play_volume;
    CLI::App *play_command = app.add_subcommand("play", "Play sound files, one after the other");
    play_command->add_option("FILE", play.files,
                             "Sound files and M3U, M3U8 or PLS playlists (- for standard input)");
    play_command->add_option("--speed", speed,
                             "Frames per output frame, 1/16 to 16; negative plays backwards "
                             "(default 1)");
    play_command->add_option("--tempo", tempo,
                             "Speed with the pitch kept, 0.25 to 4, through a time stretcher "
                             "(default 1)");
    play_command->add_option("--pitch", pitch,
                             "Pitch in semitones with the tempo kept, -24 to 24 (default 0)");
    play_command
        ->add_option("--loop", loop,
                     "Play each file N times in all (--loop=N or --loop N); "
                     "alone, until a key stops it")
        ->type_name("[=N]");
    play_command->add_option(
        "--start", start,
        "Time to start at (default: the start, or the end when the speed is negative)");
    play_command->add_option("--end", end, "Time to end at");
    play_command->add_option("--duration", duration, "Time to play from the start for");
    play_command->add_option("--volume", play_volume,
                             "A factor (0.5) or a level in dB (-6dB), up to 16 or +24dB");
    // CLI11 itself checks the value against the two words, so read_play_options() has no test for
    // it.
    play_command
        ->add_option("--replay-gain", play.replay_gain,
                     "Play each file at its tagged ReplayGain, track or album (the track's where "
                     "it has no album gain), kept from clipping by the tagged peak")
        ->check(CLI::IsMember({"track", "album"}))
        ->type_name("{track,album}");
    std::string quality;
    play_command
        ->add_option("--quality", quality,
                     "Interpolation at speeds other than 1 and for other rates "
                     "(default sinc)")
        ->type_name("{drop,linear,cubic,sinc}");
    std::string play_rate, channels;
    play_command->add_option("--rate", play_rate,
                             "Frames per second of the stream, a whole number (default: the "
                             "first file's)");
    play_command->add_option("--channels", channels,
                             "Channels of the stream, 1 to 32 (default: the first file's where "
                             "the device has them, else stereo)");
    play_command->add_option("--device", play.device,
                             "Output device: an index or a name as --list-devices shows them, an "
                             "ALSA name (hw:0, pulse) or a PulseAudio or PipeWire sink's name");
    play_command
        ->add_option("-o,--output", play.output,
                     "Write what would be heard into FILE, as fast as it renders, the "
                     "extension choosing the format (.wav, .flac, .ogg, ...); - writes WAV to "
                     "standard output")
        ->type_name("FILE");
    // Bound to the same variable as pavi's own --list-devices, so both spellings end in the one
    // test after the parse.
    play_command->add_flag("--list-devices", list_devices,
                           "List the output devices, the default one marked *, and play nothing");
    play_command->add_flag("-q,--quiet", play.quiet, "No first line and no status line");
    play_command->add_flag("-v,--verbose", play.verbose,
                           "Show the decoder's messages and which reader loaded each file");
    play_command->footer(play_keys() + exit_statuses());

    tone_options tone;
    std::string frequency, seconds, rate, tone_volume;
    CLI::App *tone_command = app.add_subcommand("tone", "Play a generated tone");
    tone_command->add_option("--wave", tone.wave, "Wave shape (default sine)")
        ->type_name("{sine,square,saw,triangle,noise}");
    tone_command->add_option("--freq", frequency,
                             "Frequency in Hz, below half the rate (default 440)");
    tone_command->add_option("--seconds", seconds, "Duration, up to a day (default 1)");
    tone_command->add_option("--rate", rate, "Frames per second, a whole number (default 44100)");
    tone_command->add_option("--volume", tone_volume,
                             "A factor of half of full scale (0.5) or a level in dB (-6dB)");
    tone_command
        ->add_option("-o,--output", tone.output,
                     "Write the tone into FILE, as fast as it renders, as play does")
        ->type_name("FILE");
    tone_command->add_flag("-q,--quiet", tone.quiet, "No first line and no status line");
    tone_command->footer(std::string("Keys, in the foreground of a terminal:\n"
                                     "  q, Q, Esc  quit\n\n") +
                         exit_statuses());

    // Has to run before unknown_option(), which would otherwise take the argument after a bare
    // --loop for its value and not examine it.
    const std::vector<std::string> arguments = with_loop_counts(argc, argv);
    // When argument 1 is an option such as --version, no command matches and the parse alone
    // decides.
    for (CLI::App *command : {info_command, play_command, tone_command})
        if (command->get_name() == arguments[1]) {
            const std::string unknown = unknown_option(*command, arguments);
            if (!unknown.empty())
                return usage_error("unknown option " + unknown);
        }
    if (const std::string empty = option_without_value(arguments); !empty.empty())
        return usage_error("the value of " + empty + "= is empty");
    try {
        // CLI11 takes a vector of arguments last first and without the program's name, which
        // rend() - 1 leaves out: pavi, play, --loop=3, a.wav is passed as a.wav, --loop=3, play.
        std::vector<std::string> reversed(arguments.rbegin(), arguments.rend() - 1);
        app.parse(reversed);
    } catch (const CLI::CallForHelp &help) {
        // Help and version arrive as exceptions derived from ParseError, so they must be caught
        // before it or they would be reported as wrong usage. exit() prints the text and gives the
        // status.
        return app.exit(help);
    } catch (const CLI::CallForVersion &version) {
        return app.exit(version);
    } catch (const CLI::ParseError &error) {
        return usage_error(parse_error_text(error));
    }

    // Goes ahead of the checks on files and values, so that a list can be asked for with no file
    // given.
    if (list_devices)
        return run_list_devices();
    std::string wrong;
    // A command converts to true when it was the one parsed. Since exactly one is required by now,
    // at most one branch applies.
    if (*info_command && info.files.empty())
        wrong = "a sound file is required (- for standard input)";
    else if (*play_command)
        wrong = read_play_options(play, *play_command, speed, tempo, pitch, loop, start, end,
                                  duration, play_volume, quality, play_rate, channels);
    else if (*tone_command)
        wrong = read_tone_options(tone, *tone_command, frequency, seconds, rate, tone_volume);
    if (!wrong.empty())
        return usage_error(wrong);

    if (*info_command)
        return run_info(info);
    if (*play_command)
        return run_play(play);
    // With the devices listed and the other two commands ruled out, tone is what remains.
    return run_tone(tone);
}

} // namespace

int main(int argc, char **argv)
{
    // Both calls precede the reading of the command line, and so any help text or error it prints.
    hold_closed_standard_descriptors();
    follow_locale();
    // Allocation fails anywhere, the command line's set-up included.
    try {
        const int status = parse_and_run_command(argc, argv);
        // A failed flush turns any status into 1, even success: a script must not take lost output
        // for a good run.
        return flush_output() ? status : 1;
    } catch (const std::bad_alloc &) {
        // Caught before std::exception, from which bad_alloc derives. The message is a fixed text,
        // so no string has to be allocated when memory has just run out.
        std::fprintf(stderr, "pavi: out of memory\n");
        return 1;
    } catch (const std::exception &error) {
        // Anything else thrown ends as a message and status 1; uncaught, it would end the process
        // through std::terminate.
        std::fprintf(stderr, "pavi: %s\n", error.what());
        return 1;
    }
}
