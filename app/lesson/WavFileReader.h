// Reads back a take that the recorder saved as a WAV file, for the student's
// playback: 16-bit mono at 22050 Hz only. Anything else (a missing, tiny or
// huge file, another format, no data chunk) reads as no samples.
//
//   WavFileReader take(L"/home/u/.cache/Pemu10/KivoAutoRecord3.wav");
//   PlayWaveBuffer(&player, take.Samples().data(), take.Samples().size(), ...);
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

class WavFileReader {
 public:
  // Files longer than this are not read.
  static constexpr int64_t kMaxFileSize = 100000000;

  explicit WavFileReader(const std::wstring& path);
  // The same over a file's bytes, which must not be longer than kMaxFileSize.
  explicit WavFileReader(std::span<const uint8_t> bytes);

  const std::vector<int16_t>& Samples() const { return m_samples; }
  uint16_t Channels() const { return m_channels; }
  uint32_t SampleRate() const { return m_sampleRate; }
  uint16_t BitsPerSample() const { return m_bitsPerSample; }

 private:
  void Parse(std::span<const uint8_t> bytes);

  uint16_t m_channels = 0;
  uint32_t m_sampleRate = 0;
  uint16_t m_bitsPerSample = 0;
  std::vector<int16_t> m_samples;
};
