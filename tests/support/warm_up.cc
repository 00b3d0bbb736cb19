/*
 * Uses up the once-per-process allocations by running a thread, a trace and a URL transfer to
 * their end.
 */
#include "support/warm_up.h"

#include <gtest/gtest.h>

#include <thread>

#include "hostlayer.h"
#include "support/http_server.h"

namespace hostlayer_test {

void WarmUpProcess() {
  std::thread([] {}).join();
  { SCOPED_TRACE("warm-up"); }
  HttpServer server;
  server.Serve("/warm", 200, "warm");
  ASSERT_TRUE(server.Start());
  UrlStreamClass *urlClass = nullptr;
  ASSERT_EQ(hostlayer_urlstream_Initialize(nullptr, &urlClass), RC_OK);
  UrlReader *reader = nullptr;
  EXPECT_EQ(hostlayer_urlstream_Open(urlClass, server.Url("/warm").c_str(), &reader), RC_OK);
  // The reader is closed before the class it was opened from.
  hostlayer_urlstream_Close(reader);
  hostlayer_urlstream_Uninitialize(urlClass);
}

}  // namespace hostlayer_test
