/*
 * Checks only that a GIdTFTPClient can be built and destroyed.
 */
#include <gtest/gtest.h>
#include "network/gidtftpclient.h"
TEST(X, Y) { GIdTFTPClient c; }
