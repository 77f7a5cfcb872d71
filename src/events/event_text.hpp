#pragma once

// A stored event's details in words, as the events command shows them
// beside the label (and as a viewer may): what the details object of each
// type (event_rules.hpp) says, in German. Times in the process's local time
// zone as "YYYY-MM-DD HH:MM:SS"; numbers with a point, as the other outputs
// of the program write them.
//
//   geofence_enter/exit  Zone „Depot“
//   overspeed            höchstens 100 km/h, 20 s lang ab 2024-05-01 12:04:10
//   power_cut            abgesteckt, 0 V  |  Unterspannung, 10.8 V
//   crash                Wert 2
//   offline              letzte Nachricht 2024-05-01 12:10:00
//   online               letzte Nachricht davor 2024-05-01 12:10:00
//   the others           nothing
//
// Details that are not the object their type writes, and those of a type
// no rule has, come back as their text; "{}" as nothing.

#include <string>
#include <string_view>

namespace rovelog::events {

std::string detailsInWords(std::string_view typeKey, std::string_view details);

}  // namespace rovelog::events
