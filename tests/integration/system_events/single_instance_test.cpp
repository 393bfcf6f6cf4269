// One running process per key: on a private session bus, and with the lock
// and socket where there is no bus. Two claims in one process stand for two
// launches (a lock taken twice through two opens conflicts as across processes).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

#include "integration/system_events/mock_buses.h"
#include "platform/gtk/single_instance.h"
#include "support/glib_spin.h"
#include "common/files.h"
#include "support/temp_dir.h"

namespace vobbin::test {

extern MockBuses* gBuses;

namespace {

using platform::gtk::SingleInstance;
using platform::gtk::testing::spinUntil;

TEST(SingleInstance, NamesAreValidAndKeyedByBundleAndDataDirectory) {
  std::string a = SingleInstance::busName("/opt/Vobbin.app\n/home/u/.local/share/vobbin-video-actions");
  std::string b = SingleInstance::busName("/opt/Vobbin.app\n/tmp/other");
  EXPECT_TRUE(g_dbus_is_name(a.c_str()) && !g_dbus_is_unique_name(a.c_str())) << a;
  EXPECT_NE(a, b);
  EXPECT_EQ(a, SingleInstance::busName("/opt/Vobbin.app\n/home/u/.local/share/vobbin-video-actions"));
}

TEST(SingleInstance, WithoutABusTheLockDecidesAndTheSocketCarriesTheRequest) {
  TempDir folder;
  unsetenv("XDG_RUNTIME_DIR");
  int reopened = 0;
  SingleInstance first([&] { ++reopened; });
  ASSERT_TRUE(first.claimOn(nullptr, "key", folder.path()));
  std::string stem = folder.file(SingleInstance::fileStem("key"));
  struct stat st {};
  ASSERT_EQ(::stat((stem + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((stem + ".sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));

  SingleInstance second([] {});
  EXPECT_FALSE(second.claimOn(nullptr, "key", folder.path()));
  EXPECT_TRUE(spinUntil([&] { return reopened == 1; }, 5));

  SingleInstance other([] {});
  EXPECT_TRUE(other.claimOn(nullptr, "another key", folder.path())) << "another data directory runs on its own";
}

TEST(SingleInstance, ALeftOverSocketDoesNotStopTheNextLaunch) {
  TempDir folder;
  unsetenv("XDG_RUNTIME_DIR");
  std::string socketPath = folder.file(SingleInstance::fileStem("key") + ".sock");
  // A process that ended without cleaning up left its socket, bound and closed.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);

  int reopened = 0;
  SingleInstance first([&] { ++reopened; });
  ASSERT_TRUE(first.claimOn(nullptr, "key", folder.path()));
  SingleInstance second([] {});
  EXPECT_FALSE(second.claimOn(nullptr, "key", folder.path()));
  EXPECT_TRUE(spinUntil([&] { return reopened == 1; }, 5));
}

TEST(SingleInstance, OnTheSessionBusTheNameDecides) {
  if (gBuses->sessionAddress().empty()) GTEST_SKIP() << "dbus-daemon is not available";
  TempDir folder;
  GDBusConnection* firstBus = gBuses->connectSession();
  int reopened = 0;
  SingleInstance first([&] { ++reopened; });
  ASSERT_TRUE(first.claimOn(firstBus, "bus key", folder.path()));
  EXPECT_FALSE(fileExists(folder.file(SingleInstance::fileStem("bus key") + ".lock"))) << "no lock beside a bus";

  // The later launch runs on a thread of its own: the first answers from this one.
  bool secondClaimed = true;
  bool secondDone = false;
  std::thread later([&] {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GDBusConnection* bus = gBuses->connectSession();
    SingleInstance second([] {});
    secondClaimed = second.claimOn(bus, "bus key", folder.path());
    g_object_unref(bus);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    secondDone = true;
  });
  EXPECT_TRUE(spinUntil([&] { return reopened == 1; }, 5));
  later.join();
  EXPECT_TRUE(secondDone);
  EXPECT_FALSE(secondClaimed);
  g_object_unref(firstBus);
}

}  // namespace
}  // namespace vobbin::test
