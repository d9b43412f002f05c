/*
 * Compresses and inflates whole buffers through platform::gzip, turning its StreamError into
 * errors of kZULNSDataZlibErrorDomain. Each Data overload hands its vector to the span overload.
 * The span overload returns none without an error for empty input, and refuses oversized input
 * with error 1024 before any zlib work. Output starts from a reserve derived from the input length
 * and grows in kOutputStep steps.
 */
#include "foundation/ZULGzip.h"

#include <algorithm>

#include "platform/gzip.h"

namespace {

// zlib's stream lengths are 32-bit.
constexpr std::uint64_t kLargestInput = 0xFFFFFFFFull;
// Output is pre-sized from the input length, but never by more than this up front.
constexpr std::size_t kLargestReserve = std::size_t{64} << 20;
constexpr std::size_t kOutputStep = 1024;

// Leaves everything untouched when the caller passed no pointer, so every failure path can call
// this unconditionally.
void store(platform::ErrorPtr* error, std::int64_t code, platform::Dictionary userInfo = {}) {
  if (error) *error = platform::makeError(kZULNSDataZlibErrorDomain, code, std::move(userInfo));
}

}  // namespace

std::optional<platform::Data> zul_dataByGzippingData(std::span<const std::uint8_t> data,
                                                     platform::ErrorPtr* error) {
  if (data.empty()) return std::nullopt;
  // Exactly 4294967295 bytes still passes; one byte more fails with 1024.
  if (data.size() > kLargestInput) {
    store(error, ZULNSDataZlibErrorGreaterThan32BitsToCompress);
    return std::nullopt;
  }
  platform::gzip::StreamError failure;
  // Reserves a quarter of the input, capped at 64 MiB: 1 MiB in reserves 256 KiB, 1 GiB in
  // reserves 64 MiB.
  auto compressed = platform::gzip::deflateGzip(
      data, platform::gzip::OutputSteps(kOutputStep, std::min(data.size() / 4, kLargestReserve)),
      &failure);
  if (!compressed) {
    store(error, ZULNSDataZlibErrorInternal, {{kZULNSDataZlibErrorKey, failure.zlibCode}});
  }
  return compressed;
}

std::optional<platform::Data> zul_dataByGzippingData(const platform::Data& data,
                                                     platform::ErrorPtr* error) {
  return zul_dataByGzippingData(data.vector(), error);
}

std::optional<platform::Data> zul_dataByInflatingGzippedData(std::span<const std::uint8_t> data,
                                                             platform::ErrorPtr* error,
                                                             std::size_t outputLimit) {
  if (data.empty()) return std::nullopt;
  if (data.size() > kLargestInput) {
    store(error, ZULNSDataZlibErrorGreaterThan32BitsToCompress);
    return std::nullopt;
  }
  platform::gzip::StreamError failure;
  // The reserve assumes fourfold expansion, with the input capped at kLargestReserve / 4 before
  // multiplying and the result capped again by outputLimit: 1 MiB in reserves 4 MiB, 100 MiB in
  // reserves 64 MiB.
  auto inflated = platform::gzip::inflate(
      data, platform::gzip::Header::GzipOrZlib, platform::gzip::Members::One,
      platform::gzip::OutputSteps(
          kOutputStep, std::min(std::min(data.size(), kLargestReserve / 4) * 4, outputLimit)),
      &failure, outputLimit);
  if (inflated) return inflated;
  // No result with a zero zlib code means the stream ended but input bytes remained, reported as
  // 1026 with their count.
  if (failure.zlibCode == 0) {
    store(error, ZULNSDataZlibErrorDataRemaining,
          {{kZULNSDataZlibRemainingBytesKey, static_cast<std::uint64_t>(failure.unreadBytes)}});
  } else {
    platform::Dictionary userInfo{{kZULNSDataZlibErrorKey, failure.zlibCode}};
    if (!failure.zlibMessage.empty()) {
      userInfo.set(platform::kLocalizedDescriptionKey, failure.zlibMessage);
    }
    store(error, ZULNSDataZlibErrorInternal, std::move(userInfo));
  }
  return std::nullopt;
}

std::optional<platform::Data> zul_dataByInflatingGzippedData(const platform::Data& data,
                                                             platform::ErrorPtr* error,
                                                             std::size_t outputLimit) {
  return zul_dataByInflatingGzippedData(data.vector(), error, outputLimit);
}
