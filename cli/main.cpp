// pavi: show, play and synthesize sounds with the Pavi library.

#include "commands.h"
#include "waves.h"

#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdio>
#include <exception>

namespace {

constexpr int usage_error = 2;

} // namespace

int main(int argc, char **argv)
{
    CLI::App app{"Show, play and synthesize sounds with the Pavi library.", "pavi"};
    app.set_version_flag("--version", PAVI_VERSION);
    app.require_subcommand(1);

    info_options info;
    CLI::App *info_command =
        app.add_subcommand("info", "Show the format and levels of sound files");
    info_command->add_option("FILE", info.files, "Sound files")->required();
    info_command->add_flag("--verbose", info.verbose,
                           "Show the decoder's messages and which reader loaded each file");

    play_options play;
    CLI::App *play_command = app.add_subcommand("play", "Play a sound file");
    play_command->add_option("FILE", play.file, "Sound file")->required();
    play_command
        ->add_option("--speed", play.speed, "Frames per output frame; negative plays backwards")
        ->capture_default_str();
    play_command->add_flag("--loop", play.loop, "Start again at the end (needs a terminal)");
    play_command->add_flag("--verbose", play.verbose,
                           "Show the decoder's messages and which reader loaded the file");
    CLI::Option *start = play_command
                             ->add_option("--start", play.start_second,
                                          "Second to start at (default: the start, or the end "
                                          "when the speed is negative)")
                             ->check(CLI::NonNegativeNumber);

    tone_options tone;
    CLI::App *tone_command = app.add_subcommand("tone", "Play a generated tone");
    tone_command->add_option("--wave", tone.wave, "Wave shape")
        ->check(CLI::IsMember(wave_names()))
        ->capture_default_str();
    tone_command->add_option("--freq", tone.frequency, "Frequency in Hz")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    tone_command->add_option("--seconds", tone.seconds, "Duration")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    tone_command->add_option("--rate", tone.rate, "Frames per second")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();

    try {
        app.parse(argc, argv);
        if (!std::isfinite(play.speed) || play.speed == 0.0)
            throw CLI::ValidationError("--speed", "must be a non-zero number");
    } catch (const CLI::ParseError &error) {
        return app.exit(error) == 0 ? 0 : usage_error;
    }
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
