// The duration probes of the materials copied into a draft: the MP4/MOV box walk to the movie
// header and the WAV chunk walk, over a file of the input's bytes read through the probe's own
// buffered reader.
#include <cstdint>

#include "commands/jianying/media_probe.hpp"
#include "support/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  fuzz::MemoryFile file(fuzz::as_text(data, size));
  (void)probe_mp4_duration_micros(file.path());
  (void)probe_wav_duration_micros(file.path());
  return 0;
}
