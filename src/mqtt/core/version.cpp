/*
 * Returns the header's version constant; the view stays valid throughout the run.
 */
#include "mqtt/core/version.hpp"

namespace mqtt {

std::string_view brokerVersion() { return kBrokerVersion; }

}  // namespace mqtt
