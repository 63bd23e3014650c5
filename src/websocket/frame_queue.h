#ifndef SRC_WEBSOCKET_FRAME_QUEUE_H_
#define SRC_WEBSOCKET_FRAME_QUEUE_H_

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <memory>

namespace tavix {

// Whole frames waiting to be written, oldest first, packed into blocks of memory rather
// than one allocation each: a burst of small texts held back by a slow server costs
// little more than its bytes. Each frame lies whole in one block. One thread, like the
// client that owns it.
class FrameQueue {
 public:
  // The usual block; a larger frame gets a block of its own size. Below the size at
  // which the allocator maps memory of its own, so that blocks are reused, not mapped
  // and unmapped.
  static constexpr size_t kBlockSize = 120 * 1024;

  FrameQueue();
  ~FrameQueue();
  FrameQueue(const FrameQueue&) = delete;
  FrameQueue& operator=(const FrameQueue&) = delete;

  // Room for a frame of `size` bytes (at least 1) at the back, for the caller to fill
  // before the next call.
  char* Append(size_t size);
  bool empty() const { return sizes_.empty(); }
  size_t frames() const { return sizes_.size(); }
  size_t bytes() const { return bytes_; }
  // The oldest frame and its size; not on an empty queue.
  const char* front() const { return blocks_.front().data.get() + blocks_.front().begin; }
  size_t front_size() const { return sizes_.front(); }
  void pop_front();
  // Every frame goes, and the memory with them.
  void Clear();

 private:
  struct Block {
    std::unique_ptr<char[]> data;
    size_t capacity;
    // The frames of the block lie in [begin, end).
    size_t begin;
    size_t end;
  };

  std::deque<Block> blocks_;
  // Frames are shorter than 4 GiB by far: a frame written is at most 64 KiB.
  std::deque<uint32_t> sizes_;
  size_t bytes_ = 0;
};

}  // namespace tavix

#endif  // SRC_WEBSOCKET_FRAME_QUEUE_H_
