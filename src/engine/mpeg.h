// MPEG audio (MP3) is decoded by libmpg123 directly. libsndfile decodes it
// with libmpg123 too, but lets it print on standard error (a cut file, a bad
// frame) and stops at its estimate of a VBR file's length, cutting the sound.
#pragma once

#include <mpg123.h>

#include <cstddef>

namespace pavi {

// A new decoder, quiet from the start: one made by mpg123_new prints on standard error when an
// allocation of its own set-up fails. Null on failure, with its cause in `*error` (may be null).
inline mpg123_handle *new_mpeg_decoder(int *error)
{
    mpg123_pars *parameters = mpg123_new_pars(error);
    if (!parameters)
        return nullptr;
    mpg123_par(parameters, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
    mpg123_handle *decoder = mpg123_parnew(parameters, nullptr, error);
    mpg123_delete_pars(parameters);
    return decoder;
}

// Sets `decoder` up as libsndfile does, without printing: floats at the
// stream's own rate, mono or stereo, the encoder's delay and padding cut.
inline void set_up_mpeg_decoder(mpg123_handle *decoder)
{
    mpg123_param(decoder, MPG123_ADD_FLAGS,
                 MPG123_QUIET | MPG123_FORCE_FLOAT | MPG123_GAPLESS | MPG123_NO_FRANKENSTEIN, 0);
    mpg123_param(decoder, MPG123_REMOVE_FLAGS, MPG123_AUTO_RESAMPLE, 0);
    mpg123_format_none(decoder);
    const long *rates = nullptr;
    size_t rate_count = 0;
    mpg123_rates(&rates, &rate_count);
    for (size_t i = 0; i < rate_count; ++i)
        mpg123_format(decoder, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
}

} // namespace pavi
