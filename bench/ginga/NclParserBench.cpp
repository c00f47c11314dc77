// NCL elements per second through the parser, beside libxml2's own text-reader pass over the
// same bytes (the floor: the parser cannot be faster than the reader it pulls from).
#include <benchmark/benchmark.h>
#include <libxml/xmlreader.h>

#include <string>

#include "NclCore/Ginga_Parser.h"

namespace {

// Times the NCL parser on generated documents held in memory, so no file access is timed. One
// builder mixes regions, descriptors, media and links; the other repeats like media up to a size
// in MiB. CountElements serves twice: it gives the total behind the elements/s counters, and it is
// itself the work timed for the libxml2 reference. The parser benchmarks create the id map first,
// hand it to the parser, then initialise, feed and parse, and end the parser before the map.
int CountElements(const std::string& doc) {
    xmlTextReaderPtr r = xmlReaderForMemory(doc.data(), (int)doc.size(), nullptr, "ISO-8859-1",
                                            XML_PARSE_COMPACT | XML_PARSE_NONET);
    int seen = 0;
    // Read returns 1 for a node, 0 at the end and -1 on an error, so a malformed document also
    // ends the loop, with the count reached so far. End tags have a node type of their own and are
    // not counted.
    while (xmlTextReaderRead(r) == 1)
        if (xmlTextReaderNodeType(r) == XML_READER_TYPE_ELEMENT) seen++;
    xmlFreeTextReader(r);
    return seen;
}

// A document of `items` regions, descriptors, media with a property, and links with two binds.
std::string MakeDocument(int items, int* elements) {
    std::string regions, descriptors, media, links;
    for (int i = 0; i < items; i++) {
        std::string k = std::to_string(i);
        // left wraps so that the percentage stays within 0 to 99: item 123 gets left 23% and
        // zIndex 123.
        regions += "<region id=\"r" + k + "\" left=\"" + std::to_string(i % 100) + "%\" top=\"10\" width=\"20%\" height=\"5%\" zIndex=\"" + k + "\"/>\n";
        descriptors += "<descriptor id=\"d" + k + "\" region=\"r" + k + "\" focusIndex=\"" + k + "\" focusBorderColor=\"red\"/>\n";
        media += "<media id=\"m" + k + "\" src=\"media/m" + k + ".png\" descriptor=\"d" + k + "\"><property name=\"p" + k + "\" value=\"1\"/></media>\n";
        links += "<link id=\"l" + k + "\" xconnector=\"c\"><bind role=\"onBegin\" component=\"m" + k + "\"/><bind role=\"start\" component=\"m" + std::to_string(i + 1) + "\"/></link>\n";
    }
    // Each item adds seven elements (region, descriptor, media, property, link, two binds) to ten
    // fixed ones: 100 items make 710, 2000 make 14010.
    std::string doc = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<ncl id=\"bench\"><head><regionBase>" + regions +
           "</regionBase><descriptorBase>" + descriptors +
           "</descriptorBase><connectorBase><causalConnector id=\"c\"><simpleCondition role=\"onBegin\"/>"
           "<simpleAction role=\"start\"/></causalConnector></connectorBase></head><body><port id=\"p\" component=\"m0\"/>" +
           media + links + "</body></ncl>\n";
    *elements = CountElements(doc);
    return doc;
}

// A document of repeated media, about `mb` MiB: the growth series (time per byte should stay
// flat from 1 to 8 MiB).
std::string MakeMediaDocument(int mb) {
    std::string doc = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<ncl id=\"big\"><head><regionBase>"
                      "<region id=\"r\" width=\"100%\" height=\"100%\"/></regionBase><descriptorBase>"
                      "<descriptor id=\"d\" region=\"r\"/></descriptorBase></head><body><port id=\"p\" component=\"m0\"/>\n";
    // Widened before the shift, so that 2048 MiB or more would not overflow an int; 8 gives
    // 8388608 bytes.
    const size_t target = (size_t)mb << 20;
    // The size is tested before each append, so the text passes the target by less than one media
    // element, plus the closing tags.
    for (int i = 0; doc.size() < target; i++) {
        std::string k = std::to_string(i);
        doc += "<media id=\"m" + k + "\" src=\"media/m" + k + ".png\" descriptor=\"d\"/>\n";
    }
    return doc + "</body></ncl>\n";
}

void BM_GingaParserGrowth(benchmark::State& state) {
    std::string doc = MakeMediaDocument((int)state.range(0));
    for (auto _ : state) {
        // Map and parser are made and ended inside the loop, so their cost is in the time;
        // BM_GingaParser keeps one pair for all its passes.
        Ginga_HashMap* ids = GingaParser_CreateIdMap();
        GingaParser* parser = GingaParser_Create(ids);
        GingaParser_Init(parser);
        GingaParser_FeedDocument(parser, doc.data(), (uint32_t)doc.size());
        if (GingaParser_ParseDocument(nullptr, parser) != 0 || !parser->ncl) state.SkipWithError("parse failed");
        GingaParser_Terminate(parser);
        ids->terminate(ids);
    }
    state.SetBytesProcessed((int64_t)doc.size() * state.iterations());
}

void BM_GingaParser(benchmark::State& state) {
    int elements = 0;
    std::string doc = MakeDocument((int)state.range(0), &elements);
    Ginga_HashMap* ids = GingaParser_CreateIdMap();
    GingaParser* parser = GingaParser_Create(ids);
    GingaParser_Init(parser);
    for (auto _ : state) {
        // The same ids come back with every pass, so the map is initialised again before the
        // document is fed.
        ids->initialize(ids);
        GingaParser_FeedDocument(parser, doc.data(), (uint32_t)doc.size());
        if (GingaParser_ParseDocument(nullptr, parser) != 0 || !parser->ncl) state.SkipWithError("parse failed");
    }
    // kIsRate divides by the elapsed time: 710 elements over 1000 iterations in 2 s read as 355000
    // per second.
    state.counters["elements/s"] = benchmark::Counter((double)elements * state.iterations(), benchmark::Counter::kIsRate);
    state.SetBytesProcessed((int64_t)doc.size() * state.iterations());
    GingaParser_Terminate(parser);
    ids->terminate(ids);
}

void BM_Libxml2TextReader(benchmark::State& state) {
    int elements = 0;
    std::string doc = MakeDocument((int)state.range(0), &elements);
    // Each pass includes making and freeing the text reader. The same range argument gives the
    // same document as in BM_GingaParser.
    for (auto _ : state) {
        benchmark::DoNotOptimize(CountElements(doc));
    }
    state.counters["elements/s"] = benchmark::Counter((double)elements * state.iterations(), benchmark::Counter::kIsRate);
    state.SetBytesProcessed((int64_t)doc.size() * state.iterations());
}

BENCHMARK(BM_GingaParser)->Arg(100)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Libxml2TextReader)->Arg(100)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GingaParserGrowth)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
