// Writing the wire format into a growable byte buffer.
#include "schema/runtime/CodedOutputStream.h"

namespace zephra {

CodedOutputStream::CodedOutputStream(platform::Data& out) : out_(&out), start_(out.size()) {
  // Write into the unused capacity; grow() extends it, finish() trims back to what was written.
  out.resize(out.capacity() > start_ ? out.capacity() : start_);
  pos_ = out.data() + start_;
  end_ = out.data() + out.size();
}

void CodedOutputStream::finish() {
  if (out_ == nullptr) return;
  out_->resize(static_cast<std::size_t>(pos_ - out_->data()));
  pos_ = end_ = out_->data() + out_->size();
}

void CodedOutputStream::grow(std::size_t n) {
  const std::size_t used = static_cast<std::size_t>(pos_ - out_->data());
  std::size_t want = out_->size() * 2;
  if (want < used + n) want = used + n;
  if (want < 64) want = 64;
  out_->resize(want);
  pos_ = out_->data() + used;
  end_ = out_->data() + out_->size();
}

void CodedOutputStream::writeRawBytes(const void* p, std::size_t n) {
  ensure(n);
  pos_ = writeBytes(pos_, p, n);
}

void CodedOutputStream::writeRawLittleEndian32(std::uint32_t v) {
  ensure(4);
  pos_ = writeLittleEndian32(pos_, v);
}

void CodedOutputStream::writeRawLittleEndian64(std::uint64_t v) {
  ensure(8);
  pos_ = writeLittleEndian64(pos_, v);
}

}  // namespace zephra
