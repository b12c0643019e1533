// Holds the meta-object of FlightSignal.
#include "utils/flight.h"
