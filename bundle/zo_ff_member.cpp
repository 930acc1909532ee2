/*
 * Opens the member's descriptor, wraps it in an AVIOContext whose callbacks read and seek that
 * descriptor, and gives both to a confined format context for avformat_open_input. Each step needs
 * the one before it; release() undoes them in reverse, from the destructor and from the
 * constructor's failure paths. The callbacks receive `this` as their opaque pointer, so the object
 * must keep its address while FFmpeg holds it.
 */
#include "bundle/zo_ff_member.h"

extern "C" {
#include <libavutil/mem.h>
}

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "bundle/zo_member_io.h"

namespace zo::ff {
namespace {

// A whitelist naming no protocol.
constexpr const char* kNoProtocol = "none";

int refuseNestedOpen(AVFormatContext*, AVIOContext** pb, const char*, int, AVDictionary**) {
  *pb = nullptr;
  return AVERROR(EPERM);
}

}  // namespace

bool confineInput(AVFormatContext* format, const std::string& formats, const char* codecs) {
  format->flags |= AVFMT_FLAG_CUSTOM_IO;
  format->io_open = &refuseNestedOpen;
  // Copied with av_strdup because the context frees its option strings itself; after a partial
  // failure the caller still has to free the context.
  format->format_whitelist = av_strdup(formats.c_str());
  format->protocol_whitelist = av_strdup(kNoProtocol);
  if (codecs) format->codec_whitelist = av_strdup(codecs);
  return format->format_whitelist && format->protocol_whitelist && (!codecs || format->codec_whitelist);
}

MemberDemuxer::MemberDemuxer(const std::string& path, const std::string& shown, const std::string& formats,
                             const file::Root* within) {
  file::Failure why;
  fd_ = within ? file::openRegularBeneath(*within, path, &why) : file::openRegular(path, &why);
  if (!fd_.ok()) {
    if (why.outside) throw std::runtime_error("zo_driver: " + member::outsideRefusal(*within, path));
    if (why.notRegular)
      throw std::runtime_error("zo_driver: " + shown + " is not a regular file — refusing to read a video member from it");
    throw std::runtime_error("zo_driver: " + shown + " is not a readable container");
  }
  auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferBytes));
  if (buffer) io_ = avio_alloc_context(buffer, kIoBufferBytes, 0, this, &readPacket, nullptr, &seekTo);
  // Until io_ exists nothing else owns the buffer; av_free also accepts the null of a failed
  // av_malloc.
  if (!io_) av_free(buffer);
  format_ = io_ ? avformat_alloc_context() : nullptr;
  if (format_) format_->pb = io_;
  if (!format_ || !confineInput(format_, formats, nullptr)) {
    // A throwing constructor runs no destructor, so what was allocated so far is released by hand.
    release();
    throw std::runtime_error("zo_driver: out of memory");
  }
  if (avformat_open_input(&format_, path.c_str(), nullptr, nullptr) < 0) {  // frees format_ on failure
    release();
    throw std::runtime_error("zo_driver: " + shown + " is not a readable container");
  }
}

MemberDemuxer::~MemberDemuxer() { release(); }

void MemberDemuxer::release() {
  // The demuxer first: custom I/O stays the caller's, so it outlives the close.
  if (format_) avformat_close_input(&format_);
  if (io_) {
    av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
}

int MemberDemuxer::readPacket(void* opaque, uint8_t* buf, int size) {
  const int fd = static_cast<MemberDemuxer*>(opaque)->fd_.get();
  for (;;) {
    const ssize_t got = ::read(fd, buf, static_cast<size_t>(size));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return AVERROR(errno);
    // End of file must be reported as AVERROR_EOF; a plain 0 is not an end marker to FFmpeg.
    return got == 0 ? AVERROR_EOF : static_cast<int>(got);
  }
}

int64_t MemberDemuxer::seekTo(void* opaque, int64_t offset, int whence) {
  const int fd = static_cast<MemberDemuxer*>(opaque)->fd_.get();
  // AVSEEK_SIZE asks for the total size and must leave the read position where it is.
  if (whence & AVSEEK_SIZE) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : AVERROR(errno);
  }
  // AVSEEK_FORCE is FFmpeg's own flag bit; it is masked off so that lseek gets a plain SEEK_
  // value.
  const off_t at = ::lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : static_cast<int64_t>(at);
}

}  // namespace zo::ff
