// ArchiveWriter's streaming sink: the same bytes as the file writer for complete, streamed
// (rewound, held in memory or spooled) and copied entries, written in order to a pipe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "archive/scan.h"
#include "archive/writer.h"
#include "support/archive_builder.h"
#include "support/random_data.h"
#include "support/test_files.h"

namespace {

EntryInfo file_info(const std::string &path, size_t stored) {
  EntryInfo info;
  info.path = path;
  info.original_size = info.stored_size = info.blob_size = stored;
  info.mode = 0644;
  info.mtime = 1700000000;
  info.blob_crc16 = 0x1234;
  return info;
}

constexpr size_t kMiB = size_t(1) << 20;
// Around the 1 MiB buffer and the streaming sink's in-memory hold.
const size_t kSizes[] = {0,
                         1,
                         kMiB + 7,
                         ArchiveWriter::kStreamHeld - 3,
                         ArchiveWriter::kStreamHeld + 5,
                         2 * ArchiveWriter::kStreamHeld + 1};

// The same calls on either writer: each size once whole, once streamed after a false start,
// then every entry of `source` copied.
void write_all(ArchiveWriter *w, const std::vector<std::vector<uint8_t>> &contents, int source_fd,
               const EntryIndex &source) {
  for (size_t i = 0; i < contents.size(); i++) {
    const std::vector<uint8_t> &c = contents[i];
    std::string path = "w" + std::to_string(i);
    ASSERT_TRUE(w->append(file_info(path, c.size()), c.data(), c.size()).ok());
    path = "s" + std::to_string(i);
    // Taken back whole: nothing of it reaches either output.
    ASSERT_TRUE(w->begin_entry("dropped").ok());
    ASSERT_TRUE(w->write_stored(c.data(), c.size()).ok());
    ASSERT_TRUE(w->drop_entry().ok());
    ASSERT_TRUE(w->begin_entry(path).ok());
    std::vector<uint8_t> junk(c.size() + 300, 0xEE);
    ASSERT_TRUE(w->write_stored(junk.data(), junk.size()).ok());
    ASSERT_TRUE(w->rewind_entry().ok());
    for (size_t at = 0, step = 1; at < c.size(); at += step, step = step * 5 + 3)
      ASSERT_TRUE(w->write_stored(c.data() + at, std::min(step, c.size() - at)).ok());
    ASSERT_TRUE(w->end_entry(file_info(path, c.size())).ok()) << i;
  }
  for (const EntryIndexItem &item : source.items)
    ASSERT_TRUE(w->copy_entry(source_fd, item.header_offset, item.span).ok());
}

TEST(ArchiveWriterStream, WritesTheBytesOfTheFileWriterInOrder) {
  ScratchDir dir;
  std::vector<std::vector<uint8_t>> contents;
  for (size_t i = 0; i < std::size(kSizes); i++)
    contents.push_back(random_bytes(kSizes[i], unsigned(i + 7)));
  std::string src = dir.file("src.tavix");
  ASSERT_TRUE(write_archive_file(src, {fixture_dir("d"), fixture_file("d/a", "copied")}));
  EntryIndex index;
  ASSERT_TRUE(scan_archive_file(src.c_str(), &index).ok());
  int src_fd = open(src.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(src_fd, 0);

  ArchiveWriter file;
  ASSERT_TRUE(file.open(dir.file("file.tavix"), 9).ok());
  write_all(&file, contents, src_fd, index);
  ASSERT_TRUE(file.commit(0644).ok());

  // Through a pipe, read on another thread: a stream takes no pwrite and no seek.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  std::vector<uint8_t> received;
  std::thread reader([&] {
    uint8_t buf[65536];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;)
      received.insert(received.end(), buf, buf + n);
  });
  ArchiveWriter stream;
  ASSERT_TRUE(stream.open_stream(p[1], "pipe", 9).ok());
  write_all(&stream, contents, src_fd, index);
  EXPECT_TRUE(stream.finish(0644).ok());
  EXPECT_TRUE(stream.install().ok());
  EXPECT_EQ(stream.entry_count(), 2 * contents.size() + 2);
  close(p[1]);
  reader.join();
  close(p[0]);
  close(src_fd);
  EXPECT_TRUE(received == read_bytes_file(dir.file("file.tavix")));
}

TEST(ArchiveWriterStream, AFailedWriteFailsTheCall) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  close(p[0]);  // no reader: EPIPE (SIGPIPE ignored here)
  signal(SIGPIPE, SIG_IGN);
  ArchiveWriter w;
  ASSERT_TRUE(w.open_stream(p[1], "pipe").ok());
  std::vector<uint8_t> big(3 * kMiB, 1);
  WriteResult r = w.append(file_info("x", big.size()), big.data(), big.size());
  EXPECT_EQ(r.status, WriteStatus::WriteFailed);
  EXPECT_EQ(r.error, EPIPE);
  EXPECT_EQ(r.detail, "pipe");
  EXPECT_EQ(w.finish(0644).status, WriteStatus::BadState);
  close(p[1]);
}

}  // namespace
