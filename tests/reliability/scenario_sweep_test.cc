// Allocation-failure sweeps over whole engine scenarios.
#include <gtest/gtest.h>
