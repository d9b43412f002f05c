// What the upload body costs on the wire: an upload-sized batch of realistic bundles, encoded
// as the upload step encodes it and compressed as the network client compresses a POST,
// against the floor of the same bytes at zlib's best compression (gzip -9). The counters
// give the compressed sizes side by side; the ratio table ends the report.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "analytics/messages/APMPBFieldIndexes.h"
#include "analytics/messages/APMPBMessageRuntime.h"
#include "analytics/messages/APMPBMessages.h"
#include "bench/bundle_sample.h"
#include "bench/ratio_reporter.h"
#include "foundation/ZULGzip.h"
#include "platform/data.h"

namespace {

// The default limit of one upload's encoded bundles.
constexpr std::size_t kUploadSizeLimit = 65536;

// Whole bundles up to the size limit (the first always), in one batch.
const platform::Data& batchBytes() {
  static const platform::Data kBatch = [] {
    NanoObjectArray bundles;
    std::size_t total = 0;
    for (const platform::Data& bytes : bench_bundles::bundles()) {
      if (!bundles.empty() && total + bytes.length() > kUploadSizeLimit) break;
      total += bytes.length();
      auto bundle = APMPBMeasurementBundle::initWithBuffer(&bytes);
      if (!bundle) std::abort();
      bundles.emplace_back(NanoMessagePtr(bundle));
    }
    auto batch = APMPBMeasurementBatch::initWithMessageInfo(nullptr);
    nano_set_array(batch.get(), APMPBMeasurementBatchFields::kBundles, &bundles);
    auto encoded = batch->protoBuffer();
    if (!encoded) std::abort();
    return *encoded;
  }();
  return kBatch;
}

void report(benchmark::State& state, std::size_t compressed) {
  const double raw = static_cast<double>(batchBytes().length());
  state.counters["body_bytes"] = static_cast<double>(compressed);
  state.counters["batch_bytes"] = raw;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw));
}

void UploadBody_Project(benchmark::State& state) {
  const platform::Data& batch = batchBytes();
  std::size_t compressed = 0;
  for (auto _ : state) {
    auto body = zul_dataByGzippingData(batch);
    if (!body) std::abort();
    compressed = body->length();
    benchmark::DoNotOptimize(body);
  }
  report(state, compressed);
}
BENCHMARK(UploadBody_Project);

void UploadBody_Floor(benchmark::State& state) {
  const platform::Data& batch = batchBytes();
  std::vector<std::uint8_t> out(deflateBound(nullptr, batch.length()) + 32);
  std::size_t compressed = 0;
  for (auto _ : state) {
    z_stream stream{};
    // A gzip member (window bits 15 + 16) at level 9 with the default memory level: gzip -9.
    if (deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      std::abort();
    }
    stream.next_in = const_cast<Bytef*>(batch.bytes());
    stream.avail_in = static_cast<uInt>(batch.length());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) std::abort();
    compressed = stream.total_out;
    deflateEnd(&stream);
    benchmark::DoNotOptimize(out.data());
  }
  report(state, compressed);
}
BENCHMARK(UploadBody_Floor);

}  // namespace

int main(int argc, char** argv) { return bench_support::runWithRatios(argc, argv); }
