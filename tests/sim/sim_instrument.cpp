#include "sim_instrument.hpp"
