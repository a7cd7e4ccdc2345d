/*
 * Checks the stream base class, the memory stream and the file stream against real data and real
 * files. The base helpers (ReadBuffer, WriteBuffer, CopyFrom, Size) are built on Read, Write and
 * Seek, so two small test streams drive them with short or refused transfers. The file tests run
 * in a temporary directory that the fixture creates for each test and removes afterwards.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "base/qvStreams.h"

namespace qv {
namespace {

// A stream that hands out at most AChunk bytes per call, like a socket does,
// over a fixed content.
class TChunkedStream : public TqvStream {
public:
  // AChunk must be positive: with 0 each transfer would return 0, which the helpers take for the
  // end of data or a stuck peer.
  TChunkedStream(std::string AData, std::int64_t AChunk) : FData(std::move(AData)), FChunk(AChunk) {}

  std::int64_t Read(void* ABuffer, std::int64_t ACount) override {
    const std::int64_t left = static_cast<std::int64_t>(FData.size()) - FPos;
    // A position beyond the end makes left negative, so it is raised to 0 and the read returns
    // nothing. With 10 bytes, a chunk of 3 and position 9, the result is min(count, 3, 1), at most
    // 1.
    const std::int64_t n = std::min({ACount, FChunk, left > 0 ? left : 0});
    std::memcpy(ABuffer, FData.data() + FPos, static_cast<std::size_t>(n));
    FPos += n;
    return n;
  }
  std::int64_t Write(const void* ABuffer, std::int64_t ACount) override {
    // FPos is left alone: written bytes are collected in Written in call order, wherever the
    // stream was positioned for reading.
    const std::int64_t n = std::min(ACount, FChunk);
    Written.append(static_cast<const char*>(ABuffer), static_cast<std::size_t>(n));
    return n;
  }
  std::int64_t Seek(std::int64_t AOffset, TqvSeekOrigin AOrigin) override {
    ++Seeks;
    if (AOrigin == soBeginning) FPos = AOffset;
    if (AOrigin == soCurrent) FPos += AOffset;
    if (AOrigin == soEnd) FPos = static_cast<std::int64_t>(FData.size()) + AOffset;
    return FPos;
  }

  std::string Written;
  int Seeks = 0;

private:
  std::string FData;
  std::int64_t FChunk;
  std::int64_t FPos = 0;
};

// A stream that takes nothing, like a peer that stopped reading.
class TStuckStream : public TqvStream {
public:
  std::int64_t Read(void*, std::int64_t) override { return 0; }
  std::int64_t Write(const void*, std::int64_t) override { return 0; }
  std::int64_t Seek(std::int64_t, TqvSeekOrigin) override { return 0; }
};

// Reads from the current position to the end. The position must not lie beyond the end, because
// the difference becomes an unsigned length.
std::string ReadAll(TqvStream& AStream) {
  std::string text(static_cast<std::size_t>(AStream.Size() - AStream.Position()), '\0');
  AStream.ReadBuffer(text.data(), static_cast<std::int64_t>(text.size()));
  return text;
}

// ------------------------------------------------------- stream helpers

TEST(StreamHelpers, ReadBufferCollectsShortReads) {
  TChunkedStream source("0123456789", 3);
  char buf[10];
  // Served as 3, 3, 3 and 1 bytes; a helper that trusted a single Read would leave seven bytes of
  // buf unset.
  source.ReadBuffer(buf, 10);
  EXPECT_EQ(std::string(buf, 10), "0123456789");
}

TEST(StreamHelpers, ReadBufferRaisesAtEndOfData) {
  TChunkedStream source("0123", 3);
  char buf[10];
  // Asks for 5 of 4 bytes: the reads give 3, then 1, then 0, and that 0 has to raise instead of
  // looping on.
  EXPECT_THROW(source.ReadBuffer(buf, 5), Exception);
}

TEST(StreamHelpers, WriteBufferCollectsShortWritesAndRaisesWhenStuck) {
  TChunkedStream sink("", 4);
  sink.WriteString("hello, world");
  EXPECT_EQ(sink.Written, "hello, world");

  TStuckStream stuck;
  EXPECT_THROW(stuck.WriteString("x"), Exception);
  // Writing nothing must succeed even here, so a count of zero may not be mistaken for a stream
  // that takes no data. The null pointer is fine because no byte is read from it.
  EXPECT_NO_THROW(stuck.WriteBuffer(nullptr, 0));
}

TEST(StreamHelpers, DefaultSizeSeeksToTheEndAndBack) {
  TChunkedStream source("abcdefgh", 100);
  source.SetPosition(3);
  // The size is found by seeking to the end, so the helper has to restore position 3, or asking
  // for the size would disturb a read in progress.
  EXPECT_EQ(source.Size(), 8);
  EXPECT_EQ(source.Position(), 3);
}

TEST(StreamHelpers, CopyFromCountCopiesFromTheCurrentPosition) {
  TChunkedStream source("0123456789", 3);
  source.SetPosition(2);
  TqvMemoryStream dest;
  EXPECT_EQ(dest.CopyFrom(source, 5), 5);
  EXPECT_EQ(dest.DataString(), "23456");
}

TEST(StreamHelpers, CopyFromZeroCopiesEverythingFromTheBeginning) {
  TChunkedStream source("0123456789", 3);
  source.SetPosition(7);
  TqvMemoryStream dest;
  // A count of 0 means the whole source, not the rest of it: the result is 10, although only 3
  // bytes follow position 7.
  EXPECT_EQ(dest.CopyFrom(source, 0), 10);
  EXPECT_EQ(dest.DataString(), "0123456789");
}

TEST(StreamHelpers, CopyFromRaisesWhenTheSourceIsShort) {
  TChunkedStream source("0123", 3);
  TqvMemoryStream dest;
  EXPECT_THROW(dest.CopyFrom(source, 5), Exception);

  TqvMemoryStream memory;
  memory.WriteString("0123");
  // Position 1 leaves 3 of the 4 bytes, so asking for 4 must raise for a memory source too, not
  // copy what happens to be there.
  memory.SetPosition(1);
  EXPECT_THROW(dest.CopyFrom(memory, 4), Exception);
}

TEST(StreamHelpers, CopyFromMemoryAdvancesTheSource) {
  TqvMemoryStream source;
  source.WriteString("abcdefghij");
  source.SetPosition(4);
  TChunkedStream dest("", 3);
  // The destination takes 3 bytes and then 1. The source still has to end at 4 + 4 = 8, as if it
  // had been read in the usual way.
  EXPECT_EQ(dest.CopyFrom(source, 4), 4);
  EXPECT_EQ(dest.Written, "efgh");
  EXPECT_EQ(source.Position(), 8);
}

TEST(StreamHelpers, CopyFromLargerThanTheCopyBuffer) {
  std::string data(3 * 1024 * 1024 + 17, '\0');
  // The i / 977 term shifts the pattern as it goes on. Without it the bytes would repeat every 256
  // positions, and a block copied to the wrong place could go unnoticed.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + i / 977);
  TChunkedStream source(data, 64 * 1024 + 3);
  TqvMemoryStream dest;
  EXPECT_EQ(dest.CopyFrom(source, 0), static_cast<std::int64_t>(data.size()));
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of data.
  EXPECT_TRUE(dest.DataString() == data);
}

// ------------------------------------------------------- memory stream

TEST(MemoryStream, WriteReadSeek) {
  TqvMemoryStream s;
  EXPECT_EQ(s.Write("hello world", 11), 11);
  EXPECT_EQ(s.Size(), 11);
  EXPECT_EQ(s.Position(), 11);

  struct Case {
    std::int64_t Offset;
    TqvSeekOrigin Origin;
    std::int64_t Position;
    const char* Rest;
  };
  // Offsets count from the origin: -5 from the end of 11 bytes is position 6. Position 20 is
  // accepted although it lies beyond the end; a read there returns 0 bytes.
  const Case cases[] = {
      {0, soBeginning, 0, "hello world"}, {6, soBeginning, 6, "world"}, {-5, soEnd, 6, "world"},
      {0, soEnd, 11, ""},                 {20, soBeginning, 20, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Offset);
    EXPECT_EQ(s.Seek(c.Offset, c.Origin), c.Position);
    char buf[32];
    const std::int64_t n = s.Read(buf, sizeof(buf));
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), c.Rest);
  }
  s.SetPosition(2);
  EXPECT_EQ(s.Seek(3, soCurrent), 5);
  EXPECT_EQ(s.Seek(-1, soCurrent), 4);
}

TEST(MemoryStream, OverwriteInsideAndExtendAtTheEnd) {
  TqvMemoryStream s;
  s.WriteString("abcdef");
  // Two of the three bytes replace "ef" and the third extends the stream, so one write has to
  // handle both parts.
  s.SetPosition(4);
  s.WriteString("XYZ");
  EXPECT_EQ(s.DataString(), "abcdXYZ");
  s.SetPosition(1);
  s.WriteString("1");
  EXPECT_EQ(s.DataString(), "a1cdXYZ");
  EXPECT_EQ(s.Size(), 7);
}

TEST(MemoryStream, WriteAfterSeekBeyondTheEndLeavesZeros) {
  TqvMemoryStream s;
  s.WriteString("ab");
  s.SetPosition(5);
  s.WriteString("c");
  // The length is given because the text holds zero bytes; without it the string would stop after
  // "ab".
  EXPECT_EQ(s.DataString(), std::string("ab\0\0\0c", 6));
}

TEST(MemoryStream, NegativePositionMovesNothing) {
  TqvMemoryStream s;
  s.WriteString("abc");
  // Setting a negative position is not an error in itself; the transfers that follow return 0 and
  // leave the content alone.
  s.SetPosition(-2);
  char buf[4];
  EXPECT_EQ(s.Read(buf, 4), 0);
  EXPECT_EQ(s.Write("x", 1), 0);
  EXPECT_EQ(s.DataString(), "abc");
}

TEST(MemoryStream, SetSizeGrowsWithZerosAndShrinksClampingPosition) {
  TqvMemoryStream s;
  s.WriteString("abcdef");
  // The position stood at 6 and is pulled back to the new end, 3. In the later growth to 5 it
  // stays at 1, since it is still inside the stream.
  s.SetSize(3);
  EXPECT_EQ(s.DataString(), "abc");
  EXPECT_EQ(s.Position(), 3);
  s.SetPosition(1);
  s.SetSize(5);
  EXPECT_EQ(s.DataString(), std::string("abc\0\0", 5));
  EXPECT_EQ(s.Position(), 1);
  EXPECT_THROW(s.SetSize(-1), Exception);
}

TEST(MemoryStream, SetSizeReservesSoWritesUpToItDoNotMoveTheBlock) {
  TqvMemoryStream s;
  s.SetSize(1 << 20);
  const std::uint8_t* block = s.Memory();
  std::vector<std::uint8_t> chunk(4096, 0x5a);
  // SetSize left the position at 0, so these writes fill the existing bytes: 256 * 4096 is exactly
  // 1 << 20, and neither the size nor the block may change.
  for (int i = 0; i < 256; ++i) s.WriteBuffer(chunk.data(), static_cast<std::int64_t>(chunk.size()));
  EXPECT_EQ(s.Memory(), block);
  EXPECT_EQ(s.Size(), 1 << 20);
}

// Many small writes must not reallocate per write: the block moves only a
// logarithmic number of times. Two streams grow side by side so that neither
// can keep extending its block in place.
TEST(MemoryStream, GrowthIsGeometric) {
  TqvMemoryStream a, b;
  std::vector<std::uint8_t> chunk(1000);
  std::iota(chunk.begin(), chunk.end(), 0);
  std::set<const std::uint8_t*> blocksA, blocksB;
  // The sets hold the distinct block addresses seen. Doubling from 1000 bytes would reach the
  // final size in about 14 steps, since 2^14 = 16384, so the limit of 60 leaves room for slower
  // growth factors but not for one move per write.
  for (int i = 0; i < 16384; ++i) {
    a.WriteBuffer(chunk.data(), static_cast<std::int64_t>(chunk.size()));
    b.WriteBuffer(chunk.data(), static_cast<std::int64_t>(chunk.size()));
    blocksA.insert(a.Memory());
    blocksB.insert(b.Memory());
  }
  EXPECT_EQ(a.Size(), 16384 * 1000);
  EXPECT_LT(blocksA.size(), 60u);
  EXPECT_LT(blocksB.size(), 60u);
  // The last byte of the last chunk, 999 modulo 256 = 231, shows that the content survived the
  // moves.
  EXPECT_EQ(a.Memory()[16384 * 1000 - 1], chunk.back());
}

TEST(MemoryStream, ClearEmptiesAndTheStreamStaysUsable) {
  TqvMemoryStream s;
  s.WriteString("abc");
  s.Clear();
  EXPECT_EQ(s.Size(), 0);
  EXPECT_EQ(s.Position(), 0);
  EXPECT_EQ(s.DataString(), "");
  s.WriteString("de");
  EXPECT_EQ(s.DataString(), "de");
}

TEST(MemoryStream, LoadFromStreamAndSaveToStream) {
  TChunkedStream source("line one\r\nline two", 4);
  source.SetPosition(5);
  TqvMemoryStream s;
  // Loading ignores the source's position 5 and takes all 18 bytes: 8 for each line and 2 for the
  // line end.
  s.LoadFromStream(source);
  EXPECT_EQ(s.DataString(), "line one\r\nline two");
  EXPECT_EQ(s.Bytes().size(), 18u);

  TChunkedStream sink("", 5);
  s.SetPosition(3);
  // Saving also covers the whole content, whatever the position, and leaves that position at 3.
  s.SaveToStream(sink);
  EXPECT_EQ(sink.Written, "line one\r\nline two");
  EXPECT_EQ(s.Position(), 3);
}

TEST(MemoryStream, CopyFromItself) {
  TqvMemoryStream s;
  s.WriteString("abc");
  // Source and destination share one block and one position. The 3 bytes from the beginning must
  // land at the old position, 3, and the amount has to be settled first, because the stream grows
  // while it is copied.
  EXPECT_EQ(s.CopyFrom(s, 0), 3);
  EXPECT_EQ(s.DataString(), "abcabc");
}

// --------------------------------------------------------- file stream

class FileStream : public ::testing::Test {
protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "qvstreams.XXXXXX";
    // mkdtemp replaces the X characters in place, so tmpl holds the real directory name
    // afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr) << std::strerror(errno);
    FDir = tmpl;
  }
  void TearDown() override {
    // The files go first, because rmdir removes only an empty directory. A name that was never
    // created just makes unlink fail, which does no harm.
    for (const std::string& name : FCreated) ::unlink(name.c_str());
    ::rmdir(FDir.c_str());
  }
  // Registers the name before the file exists, so TearDown also removes files of a test that fails
  // halfway.
  std::string Path(const std::string& AName) {
    FCreated.push_back(FDir + "/" + AName);
    return FCreated.back();
  }

  std::string FDir;
  std::vector<std::string> FCreated;
};

TEST_F(FileStream, CreateWriteReopenRead) {
  const std::string name = Path("a.bin");
  {
    // The inner block closes the file before it is opened again for reading.
    TqvFileStream f(name, fmCreate);
    f.WriteString("hello file");
    EXPECT_EQ(f.Size(), 10);
    EXPECT_EQ(f.FileName(), name);
  }
  TqvFileStream f(name, fmOpenRead);
  EXPECT_EQ(ReadAll(f), "hello file");
  char c;
  EXPECT_EQ(f.Read(&c, 1), 0);
}

TEST_F(FileStream, CreateTruncatesAnExistingFile) {
  // Each temporary stream below closes its file at the end of its own statement, so the next open
  // finds the finished content.
  const std::string name = Path("t.txt");
  { TqvFileStream(name, fmCreate).WriteString("long old content"); }
  { TqvFileStream(name, fmCreate).WriteString("new"); }
  TqvFileStream f(name, fmOpenRead);
  EXPECT_EQ(ReadAll(f), "new");
}

TEST_F(FileStream, OpenModes) {
  const std::string name = Path("m.txt");
  { TqvFileStream(name, fmCreate).WriteString("0123456789"); }
  {
    TqvFileStream f(name, fmOpenWrite);  // keeps the content
    EXPECT_EQ(f.Size(), 10);
    f.SetPosition(2);
    f.WriteString("ab");
    char c;
    // Reading from a file opened only for writing is an error and must raise; a return value of 0
    // would look like the end of the file.
    EXPECT_THROW(f.Read(&c, 1), EqvFileStreamError);
  }
  {
    TqvFileStream f(name, fmOpenReadWrite);
    // Two before the end of 10 bytes is position 8, so "YZ" replaces "89" and the length stays 10.
    f.Seek(-2, soEnd);
    f.WriteString("YZ");
    f.SetPosition(0);
    EXPECT_EQ(ReadAll(f), "01ab4567YZ");
  }
  TqvFileStream f(name, fmOpenRead);
  try {
    f.WriteString("x");
    FAIL() << "a read-only file took a write";
  } catch (const EqvFileStreamError& e) {
    // EBADF is what the system reports for a write to a descriptor that was not opened for
    // writing.
    EXPECT_EQ(e.ErrorCode(), EBADF);
    EXPECT_NE(e.Message().find(name), std::string::npos) << e.Message();
  }
}

TEST_F(FileStream, SeekOrigins) {
  const std::string name = Path("s.txt");
  TqvFileStream f(name, fmCreate);
  f.WriteString("abcdefghij");
  EXPECT_EQ(f.Seek(3, soBeginning), 3);
  EXPECT_EQ(f.Seek(2, soCurrent), 5);
  EXPECT_EQ(f.Seek(-1, soEnd), 9);
  EXPECT_EQ(f.Position(), 9);
  // The target would be 9 - 100, before the start of the file. The file stream raises at once,
  // unlike the memory stream, which accepts a negative position.
  EXPECT_THROW(f.Seek(-100, soCurrent), EqvFileStreamError);
}

TEST_F(FileStream, SetSizeTruncatesAndExtends) {
  const std::string name = Path("z.txt");
  TqvFileStream f(name, fmCreate);
  f.WriteString("abcdefghij");
  f.SetSize(4);
  EXPECT_EQ(f.Size(), 4);
  // The position was 10 and follows the cut to 4; otherwise the next write would leave a gap of
  // zeros.
  EXPECT_EQ(f.Position(), 4);
  f.SetSize(6);
  EXPECT_EQ(f.Size(), 6);
  f.SetPosition(0);
  EXPECT_EQ(ReadAll(f), std::string("abcd\0\0", 6));

  TqvFileStream reader(name, fmOpenRead);
  EXPECT_THROW(reader.SetSize(1), EqvFileStreamError);
}

TEST_F(FileStream, DescriptorIsCloseOnExec) {
  TqvFileStream f(Path("e.txt"), fmCreate);
  const int flags = fcntl(f.Handle(), F_GETFD);
  ASSERT_GE(flags, 0);
  // Without this flag a program started by this process would inherit the open file.
  EXPECT_TRUE(flags & FD_CLOEXEC);
}

TEST_F(FileStream, OpenFailuresCarryErrnoFileNameAndSystemText) {
  struct Case {
    std::string Name;
    TqvFileMode Mode;
    int Errno;
    const char* Verb;
  };
  // The names come from FDir directly, not from Path, since none of these calls creates a file. A
  // directory opened for writing gives EISDIR, and fmCreate does not create missing parent
  // directories.
  const Case cases[] = {
      {FDir + "/missing.txt", fmOpenRead, ENOENT, "open"},
      {FDir + "/missing.txt", fmOpenReadWrite, ENOENT, "open"},
      {FDir + "/no/such/dir.txt", fmCreate, ENOENT, "create"},
      {FDir, fmOpenWrite, EISDIR, "open"},
      {FDir, fmCreate, EISDIR, "create"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    try {
      TqvFileStream f(c.Name, c.Mode);
      ADD_FAILURE() << "opened";
    } catch (const EqvFileStreamError& e) {
      EXPECT_EQ(e.ErrorCode(), c.Errno);
      EXPECT_NE(e.Message().find("\"" + c.Name + "\""), std::string::npos) << e.Message();
      EXPECT_NE(e.Message().find(std::strerror(c.Errno)), std::string::npos) << e.Message();
      EXPECT_NE(e.Message().find(c.Verb), std::string::npos) << e.Message();
    }
  }
}

TEST_F(FileStream, CopyBetweenFileAndMemory) {
  const std::string name = Path("c.bin");
  std::string data(200000, '\0');
  // The period 251 is a prime, so the pattern does not line up with buffers whose size is a power
  // of two, and a repeated or skipped buffer changes the data.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
  TqvMemoryStream memory;
  memory.WriteString(data);
  {
    TqvFileStream f(name, fmCreate);
    // Writing left the memory stream positioned at its end; the count of 0 makes the copy start at
    // the beginning all the same.
    EXPECT_EQ(f.CopyFrom(memory, 0), static_cast<std::int64_t>(data.size()));
  }
  TqvFileStream f(name, fmOpenRead);
  TqvMemoryStream back;
  back.LoadFromStream(f);
  EXPECT_TRUE(back.DataString() == data);
}

// Only a plain file stream offers its file to a network read: one derived
// from it may do more in its Write, and memory has no file.
TEST(StreamHelpers, DirectFileIsOnlyAPlainFileStream) {
  struct Counting : TqvFileStream {
    using TqvFileStream::TqvFileStream;
    // This override is the reason for the rule: bytes sent straight to the descriptor would pass
    // it by, and Written would stay too low.
    std::int64_t Write(const void* ABuffer, std::int64_t ACount) override {
      Written += ACount;
      return TqvFileStream::Write(ABuffer, ACount);
    }
    std::int64_t Written = 0;
  };
  const std::string path = ::testing::TempDir() + "/qv_direct_file.bin";
  TqvFileStream plain(path, fmCreate);
  EXPECT_EQ(plain.DirectFile(), &plain);
  Counting counting(path, fmCreate);
  EXPECT_EQ(counting.DirectFile(), nullptr);
  TqvMemoryStream memory;
  EXPECT_EQ(memory.DirectFile(), nullptr);
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace qv
