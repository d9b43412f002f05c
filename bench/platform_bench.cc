// Costs of the platform layer that every module pays: a queue hop and back to the main
// queue, JSON and property-list round trips of a 1 MB document, reading a 100 KB binary
// property list, one loopback request through the URL session, and a message sent by selector
// next to a plain virtual call. The XML property-list round trip also runs beside the library
// underneath doing the same alone, and a stored event's keyed archive written as a binary list
// beside the same objects laid out by hand; ratios printed at the end.
#include <plist/plist.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "bench/ratio_reporter.h"
#include "platform/dispatch.h"
#include "platform/json.h"
#include "platform/object_runtime.h"
#include "platform/plist.h"
#include "platform/run_loop.h"
#include "platform/url_session.h"
#include "tests/support/fake_service.h"

namespace {

using platform::Value;

void QueueHopToSerialAndBackToMain(benchmark::State& state) {
  platform::RunLoop::setMainThread();
  auto queue = platform::Queue::serial("bench.hop");
  for (auto _ : state) {
    bool back = false;
    queue->async([&] { platform::Queue::main()->async([&] { back = true; }); });
    platform::RunLoop::runUntil([&] { return back; }, 10);
  }
}
BENCHMARK(QueueHopToSerialAndBackToMain);

// A settings-like record with strings, integers, doubles, Booleans and nesting.
Value makeRecord(int i) {
  return platform::Dictionary{
      {"name", "file_" + std::to_string(i) + "_renamed_by_content.pdf"},
      {"index", i},
      {"score", i * 0.125},
      {"accepted", i % 3 == 0},
      {"tags", platform::Array{"report", "2026", "draft"}},
      {"origin", platform::Dictionary{{"folder", "/home/user/Documents"}, {"depth", i % 7}}},
  };
}

// About 1 MB of JSON made of such records.
Value makeDocument() {
  platform::Array records;
  for (int i = 0; records.size() < 5700; ++i) {
    records.push_back(makeRecord(i));
  }
  return platform::Dictionary{{"records", std::move(records)}};
}

void JsonRoundTrip1MB(benchmark::State& state) {
  const Value document = makeDocument();
  const std::size_t size = platform::json::write(document)->size();
  for (auto _ : state) {
    auto text = platform::json::write(document);
    auto back = platform::json::parse(*text);
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["document_bytes"] = static_cast<double>(size);
}
BENCHMARK(JsonRoundTrip1MB)->Unit(benchmark::kMillisecond);

void PlistRoundTrip1MB(benchmark::State& state) {
  const Value document = makeDocument();
  const auto format = static_cast<platform::plist::Format>(state.range(0));
  for (auto _ : state) {
    auto data = platform::plist::write(document, format);
    auto back = platform::plist::parse(*data);
    benchmark::DoNotOptimize(back);
  }
  state.SetLabel(format == platform::plist::Format::XML ? "xml" : "binary");
}
BENCHMARK(PlistRoundTrip1MB)
    ->Arg(static_cast<int>(platform::plist::Format::XML))
    ->Arg(static_cast<int>(platform::plist::Format::Binary))
    ->Unit(benchmark::kMillisecond);

// The same 1 MB document as XML read into values and written back to XML, beside the floor:
// the library reads it into its own tree and writes that back, with no values in between.
const platform::Data& xmlDocument() {
  static const platform::Data data =
      *platform::plist::write(makeDocument(), platform::plist::Format::XML);
  return data;
}

void PlistRoundTrip1MB_Project(benchmark::State& state) {
  const platform::Data& xml = xmlDocument();
  for (auto _ : state) {
    auto value = platform::plist::parse(xml);
    auto back = platform::plist::write(*value, platform::plist::Format::XML);
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * xml.size()));
}
BENCHMARK(PlistRoundTrip1MB_Project)->Unit(benchmark::kMillisecond);

void PlistRoundTrip1MB_Floor(benchmark::State& state) {
  const platform::Data& xml = xmlDocument();
  for (auto _ : state) {
    plist_t root = nullptr;
    plist_from_xml(reinterpret_cast<const char*>(xml.bytes()), static_cast<uint32_t>(xml.size()),
                   &root);
    char* back = nullptr;
    uint32_t length = 0;
    plist_to_xml(root, &back, &length);
    benchmark::DoNotOptimize(back);
    plist_to_xml_free(back);
    plist_free(root);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * xml.size()));
}
BENCHMARK(PlistRoundTrip1MB_Floor)->Unit(benchmark::kMillisecond);

// Settings-like records until the binary property list holds about 100 KB: unique names, shared
// tags (which the writer stores once), numbers, Booleans and a nested dictionary each.
platform::Data makeBinaryList100KB() {
  platform::Array records;
  for (int i = 0;; ++i) {
    records.push_back(makeRecord(i));
    if (i % 50 == 49) {
      auto data = platform::plist::write(platform::Dictionary{{"records", records}},
                                         platform::plist::Format::Binary);
      if (data->size() >= 100 * 1024) return *data;
    }
  }
}

void PlistReadBinary100KB(benchmark::State& state) {
  const platform::Data data = makeBinaryList100KB();
  for (auto _ : state) {
    auto value = platform::plist::parse(data);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  state.counters["document_bytes"] = static_cast<double>(data.size());
}
BENCHMARK(PlistReadBinary100KB)->Unit(benchmark::kMicrosecond);

// A keyed archive of a stored event, as the transport writes one for each report a launch hands
// over: the event's fields, a clock snapshot, an expiry date, their class records and a 17.5 KB
// payload.
Value makeEventArchive() {
  using platform::Array;
  using platform::Dictionary;
  const auto uid = [](std::int64_t n) { return Value(Dictionary{{"CF$UID", n}}); };
  const auto classRecord = [](const char* name) {
    return Value(Dictionary{{"$classname", name}, {"$classes", Array{name, "NSObject"}}});
  };
  std::vector<std::uint8_t> payload(17'920);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 31);
  Array objects{
      "$null",
      Dictionary{{"eventID", uid(2)},
                 {"mappingID", uid(3)},
                 {"target", 1000},
                 {"qosTier", 2},
                 {"eventCode", 42},
                 {"clockSnapshot", uid(4)},
                 {"expirationDate", uid(6)},
                 {"serializedDataObjectBytes", uid(8)},
                 {"$class", uid(9)}},
      "3F2504E04F8911D39A0C0305E82C3301",
      "1249",
      Dictionary{{"kernelBootTime", 1'699'990'000'000'000},
                 {"uptime", 10'000'000'000},
                 {"timezoneOffsetSeconds", 3600},
                 {"timeMillis", 1'700'000'000'000},
                 {"$class", uid(5)}},
      classRecord("BenchClockSnapshot"),
      Dictionary{{"NS.time", 722'296'800.5}, {"$class", uid(7)}},
      classRecord("NSDate"),
      platform::Data(std::move(payload)),
      classRecord("BenchEvent"),
  };
  return Dictionary{{"$version", 100000},
                    {"$archiver", "NSKeyedArchiver"},
                    {"$top", Dictionary{{"root", uid(1)}}},
                    {"$objects", std::move(objects)}};
}

void PlistWriteEventArchive_Project(benchmark::State& state) {
  const Value archive = makeEventArchive();
  for (auto _ : state) {
    auto data = platform::plist::write(archive, platform::plist::Format::Binary);
    benchmark::DoNotOptimize(data);
  }
}
BENCHMARK(PlistWriteEventArchive_Project)->Unit(benchmark::kMicrosecond);

// The floor: the same objects laid out by hand into one vector, for an archive known to hold
// fewer than 256 objects in less than 64 KiB (one-byte references, two-byte offsets). Objects
// are numbered breadth first as they are met, so a container's references are known when it is
// written; equal strings and references are found by a scan of those met before; text is
// checked to be ASCII without NUL.
std::vector<std::uint8_t> layOutArchiveByHand(const Value& top) {
  struct Item {
    const Value* value;
    const std::string* text;
  };
  const auto isUID = [](const platform::Dictionary& d) {
    return d.size() == 1 && d.begin()->first == "CF$UID";
  };
  std::vector<std::uint8_t> out;
  out.reserve(32 * 1024);
  out.insert(out.end(), {'b', 'p', 'l', 'i', 's', 't', '0', '0'});
  // Room for every object of the archive, once.
  std::vector<Item> items;
  std::vector<std::pair<std::string_view, std::uint8_t>> texts;
  std::vector<std::pair<std::int64_t, std::uint8_t>> uids;
  std::vector<std::uint16_t> offsets;
  items.reserve(64);
  texts.reserve(64);
  uids.reserve(64);
  offsets.reserve(64);
  items.push_back({&top, nullptr});
  const auto number = [&](const Value* value, const std::string* text) -> std::uint8_t {
    if (!text && value->isString()) text = value->asString();
    if (text) {
      for (const auto& [seen, n] : texts) {
        if (seen == *text) return n;
      }
      texts.emplace_back(*text, static_cast<std::uint8_t>(items.size()));
    } else if (const auto* d = value->asDictionary(); d && isUID(*d)) {
      const std::int64_t n = *d->begin()->second.asInt();
      for (const auto& [seen, object] : uids) {
        if (seen == n) return object;
      }
      uids.emplace_back(n, static_cast<std::uint8_t>(items.size()));
    }
    items.push_back({value, text});
    return static_cast<std::uint8_t>(items.size() - 1);
  };
  const auto bigEndian = [&](std::uint64_t v, int width) {
    for (int shift = 8 * (width - 1); shift >= 0; shift -= 8) {
      out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
  };
  const auto header = [&](int kind, std::size_t n) {
    if (n < 15) return out.push_back(static_cast<std::uint8_t>(kind << 4 | n));
    out.push_back(static_cast<std::uint8_t>(kind << 4 | 0xF));
    out.push_back(n < 256 ? 0x10 : 0x11);
    bigEndian(n, n < 256 ? 1 : 2);
  };
  for (std::size_t i = 0; i < items.size(); ++i) {
    offsets.push_back(static_cast<std::uint16_t>(out.size()));
    const Item item = items[i];
    if (item.text) {
      for (const char c : *item.text) {
        if (c <= 0) std::abort();  // NUL or not ASCII: not this archive
      }
      header(0x5, item.text->size());
      out.insert(out.end(), item.text->begin(), item.text->end());
      continue;
    }
    const Value& value = *item.value;
    switch (value.type()) {
    case Value::Type::Int: {
      const auto v = static_cast<std::uint64_t>(*value.asInt());
      const int width = v < 0x100 ? 1 : v < 0x10000 ? 2 : v < 0x100000000 ? 4 : 8;
      out.push_back(static_cast<std::uint8_t>(0x10 | (width == 1   ? 0
                                                      : width == 2 ? 1
                                                      : width == 4 ? 2
                                                                   : 3)));
      bigEndian(v, width);
      break;
    }
    case Value::Type::Double:
      out.push_back(0x23);
      bigEndian(std::bit_cast<std::uint64_t>(*value.asDouble()), 8);
      break;
    case Value::Type::Data: {
      const platform::Data& data = *value.asData();
      header(0x4, data.size());
      out.insert(out.end(), data.bytes(), data.bytes() + data.size());
      break;
    }
    case Value::Type::Array:
      header(0xA, value.asArray()->size());
      for (const Value& element : *value.asArray()) out.push_back(number(&element, nullptr));
      break;
    case Value::Type::Dictionary: {
      const platform::Dictionary& d = *value.asDictionary();
      if (isUID(d)) {
        out.push_back(0x80);
        out.push_back(static_cast<std::uint8_t>(*d.begin()->second.asInt()));
        break;
      }
      header(0xD, d.size());
      for (const auto& entry : d) out.push_back(number(nullptr, &entry.first));
      for (const auto& entry : d) out.push_back(number(&entry.second, nullptr));
      break;
    }
    default:
      std::abort();  // no other kind in this archive
    }
  }
  const std::size_t table = out.size();
  for (const std::uint16_t offset : offsets) bigEndian(offset, 2);
  out.insert(out.end(), {0, 0, 0, 0, 0, 0, 2, 1});
  bigEndian(items.size(), 8);
  bigEndian(0, 8);
  bigEndian(table, 8);
  return out;
}

void PlistWriteEventArchive_Floor(benchmark::State& state) {
  const Value archive = makeEventArchive();
  // The floor's list holds what the product's does.
  const auto product = platform::plist::write(archive, platform::plist::Format::Binary);
  const auto floor = platform::plist::parse(platform::Data(layOutArchiveByHand(archive)));
  if (!floor || !platform::plist::detail::sameReading(*floor, *platform::plist::parse(*product))) {
    state.SkipWithError("the hand-laid archive does not read as the product's");
    return;
  }
  for (auto _ : state) {
    auto data = platform::Data(layOutArchiveByHand(archive));
    benchmark::DoNotOptimize(data);
  }
}
BENCHMARK(PlistWriteEventArchive_Floor)->Unit(benchmark::kMicrosecond);

// The same archive through the library's tree and writer, as it was written before.
void PlistWriteEventArchiveThroughLibrary(benchmark::State& state) {
  const Value archive = makeEventArchive();
  for (auto _ : state) {
    auto data = platform::plist::detail::writeBinaryThroughLibrary(archive);
    benchmark::DoNotOptimize(data);
  }
}
BENCHMARK(PlistWriteEventArchiveThroughLibrary)->Unit(benchmark::kMicrosecond);

void LoopbackRequest(benchmark::State& state) {
  testing_support::FakeService service;
  service.on("POST", "/echo", {.status = 200, .body = R"({"filename":"x"})"});
  auto session = platform::URLSession::create({});
  platform::URLRequest request;
  request.url = service.baseURL() + "/echo";
  request.httpMethod = "POST";
  request.body = platform::Data::fromString(R"({"text":"hello"})");
  for (auto _ : state) {
    platform::Semaphore done;
    session->dataTask(request, [&](auto, auto, auto) { done.signal(); })->resume();
    done.wait();
  }
}
BENCHMARK(LoopbackRequest)->Unit(benchmark::kMicrosecond);

class Counter : public platform::Object {
 public:
  virtual void add(int n) { total += n; }
  long total = 0;
};
// A type with no class of its own: its class is found through the type it derives from.
class DerivedCounter : public Counter {};

constexpr platform::Selector<void(int)> kAddSelector{"add:"};

platform::Class& counterClass() {
  static platform::Class& cls = []() -> platform::Class& {
    platform::Class& c = platform::ObjectRuntime::registerClass<Counter>("BenchCounter");
    c.addMethod(kAddSelector, &Counter::add);
    return c;
  }();
  return cls;
}

void VirtualCall(benchmark::State& state) {
  DerivedCounter counter;
  Counter& base = counter;
  for (auto _ : state) {
    base.add(1);
    benchmark::DoNotOptimize(base.total);
  }
}
BENCHMARK(VirtualCall);

// Class look-up (through the derived type), method look-up and the call.
void SendBySelector(benchmark::State& state) {
  counterClass();
  DerivedCounter counter;
  for (auto _ : state) {
    platform::ObjectRuntime::send(counter, kAddSelector, 1);
    benchmark::DoNotOptimize(counter.total);
  }
}
BENCHMARK(SendBySelector);

}  // namespace

int main(int argc, char** argv) { return bench_support::runWithRatios(argc, argv); }
