// The commands of the pavi program. Each returns the process exit status:
// 0 on success, 1 when a file or the audio system fails.
#pragma once

#include "options.h"

int run_info(const info_options &options);
int run_play(const play_options &options);
int run_tone(const tone_options &options);
// pavi --list-devices: the output devices, the default one marked.
int run_list_devices();
