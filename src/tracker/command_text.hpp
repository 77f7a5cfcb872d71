#pragma once

// The commands an operator sends a tracker over MQTT (the maker's SMS/GPRS
// command set, e.g. "getinfo", "setparam 2004:example.org") and the answers
// it gives: a command goes out as {"CMD":"<text>"} on the tracker's command
// topic, its answer comes as {"RSP":"<text>"} on its data topic.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace rovelog {

// A command text is 1 to kMaxCommandTextBytes bytes of valid UTF-8 of
// printable characters (blanks included, no control characters).
inline constexpr std::size_t kMaxCommandTextBytes = 512;

// What is wrong with `text` as a command, in German; nullopt when nothing is.
std::optional<std::string> commandTextFault(std::string_view text);

// The payload that carries `text` to the tracker: {"CMD":"<text>"}, written
// by the JSON writer.
std::string commandPayload(std::string_view text);

// The answer text of a tracker's payload when it is a JSON object with a
// string member "RSP"; nullopt for every other payload.
std::optional<std::string> commandAnswerText(std::string_view payload);

// Commands that switch outputs or change settings ("setdigout ...",
// "setparam ..."): the web viewer asks before it sends them.
bool commandNeedsConfirmation(std::string_view text);

}  // namespace rovelog
