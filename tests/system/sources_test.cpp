// Parsers of the /proc files whose quirks have bitten readers before.
#include <gtest/gtest.h>

#include "platform/proc_table.hpp"
#include "platform/volumes.hpp"

using namespace kembry;

// The short name "a) b (c" holds spaces and a ")", so a parser that splits at the first ")" or at
// spaces misreads every field after it. Counting from the last ")": utime 70 plus stime 30 gives
// cpu_ticks 100, and the 22nd field is the start time 123456.
TEST(ProcFiles, ProcessStatWithAwkwardName) {
  // The short name may hold spaces and ")"; the fields start after the last ")".
  auto t = platform::parse_process_stat(
      "4242 (a) b (c)) R 1 4242 4242 0 -1 4194304 10 0 0 0 70 30 0 0 20 0 1 0 123456 1000 5\n");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->cpu_ticks, 100u);
  EXPECT_EQ(t->start_time, 123456u);
  // A line that ends before the start time field is refused as a whole, not read in part.
  EXPECT_FALSE(platform::parse_process_stat("4242 (short) R 1 2 3\n"));
  // Only the parent id is needed here, so a line cut off soon after the ppid still yields 17.
  EXPECT_EQ(platform::parse_process_parent("4242 (a) b (c)) R 17 4242 4242\n"), 17u);
}

TEST(ProcFiles, ProcStatTotals) {
  // The total adds the first eight numbers of the aggregate "cpu" line: 10+1+5+100+4+1+2+3 = 126.
  // The idle count is idle plus iowait, 100+4 = 104. Each "cpuN" line adds one processor.
  auto t = platform::parse_proc_stat("cpu  10 1 5 100 4 1 2 3 7 0\ncpu0 10 1 5 100 4 1 2 3 7 0\nintr 5\n");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->total, 126u);  // guest time is already inside user time
  EXPECT_EQ(t->idle, 104u);
  EXPECT_EQ(t->processors, 1u);
  // Without an aggregate "cpu" line there are no totals.
  EXPECT_FALSE(platform::parse_proc_stat("intr 5\n"));
}

TEST(ProcFiles, MountInfoFieldsAndEscapes) {
  // The octal escapes \040 and \011 decode to a space and a tab. The optional fields before "-"
  // vary in number. A malformed line is dropped and the good lines around it are still returned.
  auto m = platform::parse_mountinfo(
      "36 35 98:0 /mnt1 /mnt/My\\040Disk\\011x rw,noatime master:1 shared:2 - ext3 /dev/root rw,errors=continue\n"
      "bad line\n"
      "37 35 0:5 / /run rw - tmpfs tmpfs rw");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].device_id, "98:0");
  EXPECT_EQ(m[0].fs_root, "/mnt1");
  EXPECT_EQ(m[0].mount_point, "/mnt/My Disk\tx");
  EXPECT_EQ(m[0].fs_type, "ext3");
  EXPECT_EQ(m[0].source, "/dev/root");
  EXPECT_EQ(m[1].mount_point, "/run");
  // udev names use \xHH hex escapes rather than mountinfo's octal ones.
  EXPECT_EQ(platform::decode_udev_name("USB\\x20STICK\\x2fA"), "USB STICK/A");
}

TEST(ProcFiles, MountHoldingAPath) {
  auto table = platform::parse_mountinfo(
      "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "2 1 8:2 / /home rw - ext4 /dev/sda2 rw\n"
      "3 1 8:3 / /homes rw - ext4 /dev/sda3 rw\n"
      "4 2 8:4 / /home rw - ext4 /dev/sda4 rw\n");  // stacked over the earlier /home
  // The later /home entry is stacked over the earlier one, so it wins. A prefix only counts when
  // it ends at a "/" boundary, which is why "/homestead" falls back to the root mount.
  EXPECT_EQ(platform::mount_holding(table, "/home/alice")->device_id, "8:4");
  EXPECT_EQ(platform::mount_holding(table, "/home")->device_id, "8:4");
  EXPECT_EQ(platform::mount_holding(table, "/homestead")->device_id, "8:1");
  // Read either as written or with ".." resolved, this path stays under "/homes".
  EXPECT_EQ(platform::mount_holding(table, "/homes/x/../y")->device_id, "8:3");
}
