# Fails unless the library's dynamic symbol table defines exactly the names of
# its public headers: the documented API, then the engine's.
set(documented
  PV_load_audio_file PV_load_wav PV_load_mp3 PV_load_ogg PV_load_flac PV_load_aiff
  skip get_1 get_2 get_4 printf_override cprintf file_buffer current_byte
  PV_init_player PV_kill_player player_is_initialized
  PV_play_stream PV_play_stream_dynamic play_stream portaudio_callback
  PV_play_tone tone_callback
  lsb_byte_to_binary msb_byte_to_binary binary_to_int msb_get_bit
  PV_result_text PV_last_error_detail PV_version PV_player_failed
  PV_list_devices PV_default_engine_options PV_open_engine PV_render_engine PV_start_engine PV_close_engine PV_get_engine_info
  PV_default_voice_options PV_play_sound PV_play_sound_file PV_play_sound_file_part PV_set_voice_speed PV_set_voice_gain
  PV_set_voice_pan
  PV_set_voice_loop PV_set_voice_loop_region PV_pause_voice PV_resume_voice PV_resume_voices
  PV_queue_voice PV_seek_voice PV_stop_voice PV_get_voice_state PV_release_voice PV_release_voices
  PV_read_sound_file PV_read_sound_memory PV_read_sound_file_as_it_is
  PV_get_engine_time PV_start_voice_at PV_stop_voice_at PV_ramp_voice
  PV_set_engine_gain PV_ramp_engine_gain
  PV_create_group PV_set_voice_group PV_set_group_gain PV_set_group_pan
  PV_pause_group PV_resume_group PV_stop_group PV_release_group PV_set_group_effect
  PV_read_sound_file_info PV_get_voice_sound_info
  PV_set_voice_tempo PV_set_voice_pitch PV_read_sound_file_tags)
execute_process(COMMAND nm -D --defined-only ${LIBRARY} OUTPUT_VARIABLE table RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[0-9a-f]+ [TDBRVWiu] [^\n@]+" entries "${table}")
set(exported)
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "^[0-9a-f]+ . " "" name "${entry}")
  list(APPEND exported ${name})
endforeach()
list(REMOVE_DUPLICATES exported)
list(SORT exported)
list(SORT documented)
if(NOT exported STREQUAL documented)
  set(extra ${exported})
  list(REMOVE_ITEM extra ${documented})
  set(missing ${documented})
  list(REMOVE_ITEM missing ${exported})
  message(FATAL_ERROR "exported symbols differ\n  not documented: ${extra}\n  missing: ${missing}")
endif()
message(STATUS "exports match the documented list")
