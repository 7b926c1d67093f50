// The test tabs of window_support.hpp (their meta-objects are generated here).
#include "window_support.hpp"
