// The configuration decoder on arbitrary file contents: it must never crash,
// and whatever it accepts must write out as a file that reads back the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "config/config_decode.hpp"
#include "config/config_encode.hpp"
#include "base/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  rovelog::Config cfg;
  if (!rovelog::decodeConfigJSON(text, cfg)) return 0;
  (void)rovelog::validate(cfg);
  (void)cfg.Hosts();
  (void)cfg.WebAddr();

  const std::string written = rovelog::encodeConfigJSON(cfg);
  if (!base::isValidUTF8(written) || written.empty() || written.back() != '\n') std::abort();
  rovelog::Config back;
  if (!rovelog::decodeConfigJSON(written, back)) std::abort();
  if (rovelog::encodeConfigJSON(back) != written) std::abort();
  return 0;
}
