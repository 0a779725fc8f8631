// pavi: show, play and synthesize sounds with the Pavi library.

#include "commands.h"
#include "waves.h"

#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>

namespace {

constexpr const char *command_names[] = {"info", "play", "tone"};

constexpr const char *exit_statuses = "Exit status:\n"
                                      "  0        success, also after a quit key\n"
                                      "  1        a file could not be read, or the audio system "
                                      "failed\n"
                                      "  2        a wrong command line\n"
                                      "  128 + N  ended by signal N (SIGINT, SIGTERM, SIGHUP)\n";

constexpr const char *play_keys = "Keys, while it plays in the foreground of a terminal:\n"
                                  "  space      pause or play on\n"
                                  "  \u2190 \u2192        seek 5 s back or forth in the sound\n"
                                  "  + or =     faster (\u00d7 1.25, up to 16)\n"
                                  "  -          slower (\u00f7 1.25, down to 1/16)\n"
                                  "  1          speed 1, the direction kept\n"
                                  "  r          reverse\n"
                                  "  l          loop on or off\n"
                                  "  q, Q, Esc  quit\n\n";

// An unknown or missing command, said before the options are parsed.
bool known_command(int argc, char **argv)
{
    if (argc > 1 && argv[1][0] == '-')
        return true; // --help, --version or a wrong option, which CLI11 tells
    if (argc > 1)
        for (const char *name : command_names)
            if (std::strcmp(argv[1], name) == 0)
                return true;
    if (argc > 1)
        usage_error(std::string("unknown command ") + argv[1] +
                    ": the commands are info, play and tone");
    else
        usage_error("a command is required: info, play or tone");
    return false;
}

// What is out of its range among a command's options, said as the range; an
// empty text when all are within.
std::string play_option_error(const play_options &play)
{
    const double speed = std::fabs(play.speed);
    if (!(speed >= 1.0 / 16.0 && speed <= 16.0))
        return "--speed must be between 0.0625 and 16, or between -16 and -0.0625";
    return "";
}

std::string tone_option_error(const tone_options &tone)
{
    if (tone.rate == 0)
        return "--rate must be a whole number above 0";
    // Below half the rate, too, once the rate the device takes is known.
    if (!(tone.frequency > 0.0))
        return frequency_range(tone.rate);
    if (!(tone.seconds > 0.0 && tone.seconds <= 86400.0))
        return "--seconds must be above 0 and at most 86400 (a day)";
    return "";
}

} // namespace

int main(int argc, char **argv)
{
    if (!known_command(argc, argv))
        return 2;
    CLI::App app{"Show, play and synthesize sounds with the Pavi library.", "pavi"};
    app.set_version_flag("--version", PAVI_VERSION);
    app.require_subcommand(1);
    app.footer(exit_statuses);

    info_options info;
    CLI::App *info_command =
        app.add_subcommand("info", "Show the format and levels of sound files");
    info_command->add_option("FILE", info.files, "Sound files")->required();
    info_command->add_flag("--verbose", info.verbose,
                           "Show the decoder's messages and which reader loaded each file");
    info_command->add_flag("--linear", info.linear,
                           "Draw the waveform on a linear scale, not in dB");
    info_command->add_flag("--json", info.json, "One JSON object per file, for scripts");
    info_command->footer(exit_statuses);

    play_options play;
    CLI::App *play_command = app.add_subcommand("play", "Play a sound file");
    play_command->add_option("FILE", play.file, "Sound file")->required();
    play_command
        ->add_option("--speed", play.speed,
                     "Frames per output frame, 1/16 to 16; negative plays backwards")
        ->capture_default_str();
    play_command->add_flag("--loop", play.loop, "Start again at the end (needs a terminal)");
    play_command->add_flag("--verbose", play.verbose,
                           "Show the decoder's messages and which reader loaded the file");
    CLI::Option *start = play_command->add_option(
        "--start", play.start_second,
        "Second to start at (default: the start, or the end when the speed is negative)");
    play_command->footer(std::string(play_keys) + exit_statuses);

    tone_options tone;
    CLI::App *tone_command = app.add_subcommand("tone", "Play a generated tone");
    tone_command->add_option("--wave", tone.wave, "Wave shape")
        ->check(CLI::IsMember(wave_names()))
        ->capture_default_str();
    tone_command->add_option("--freq", tone.frequency, "Frequency in Hz, below half the rate")
        ->capture_default_str();
    tone_command->add_option("--seconds", tone.seconds, "Duration, up to a day")
        ->capture_default_str();
    tone_command->add_option("--rate", tone.rate, "Frames per second, a whole number")
        ->capture_default_str();
    tone_command->footer(std::string("Keys, in the foreground of a terminal:\n"
                                     "  q, Q, Esc  quit\n\n") +
                         exit_statuses);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &error) {
        return app.exit(error) == 0 ? 0 : 2;
    }
    const std::string wrong = *play_command   ? play_option_error(play)
                              : *tone_command ? tone_option_error(tone)
                                              : "";
    if (!wrong.empty())
        return usage_error(wrong);
    play.start_given = start->count() > 0;

    try {
        if (*info_command)
            return run_info(info);
        if (*play_command)
            return run_play(play);
        return run_tone(tone);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "pavi: %s\n", error.what());
        return 1;
    }
}
