// Real faults and big inputs.
#include <gtest/gtest.h>
