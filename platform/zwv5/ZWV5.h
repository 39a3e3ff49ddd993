// The ZWV5 library: the sentence record's constructor, destructor and loaders
// (declared with the record in ZWVFile.h) and the WAV to MP3 conversion.
#pragma once

#include "platform/zwv5/record/ZWVFile.h"

// Converts a 16-bit PCM WAV file (mono or stereo, any rate LAME accepts) to an
// MP3 file. Paths are UTF-8. Returns 0, or a negative value: -1 the WAV file
// cannot be read, -2 it is not 16-bit PCM, -3 the encoder failed, -4 the MP3
// file cannot be written (a partly written file is removed).
int ConvertWavToMP3(const char* wavPath, const char* mp3Path);
