/*
 * Compiles the inline loop into an externally callable C-linkage function, passing current_sample
 * by reference so the count carries over.
 */
#include "plain_tone.h"

extern "C" void plain_tone_in_shared_object(float *out, unsigned long frame_count,
                                            float (*generate)(float, float), uint32_t sample_rate,
                                            float value, uint32_t &current_sample)
{
    plain_tone_body(out, frame_count, generate, sample_rate, value, current_sample);
}
