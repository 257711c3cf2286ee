/*
 * Checks multi-vector stores, where a document is a set of token vectors held beside one
 * fixed-size encoding. Seeded token sets go in through store, and query results are compared with
 * muvera::maxsim computed directly on the same tokens, which a store reports negated as a
 * distance. Exact search has to match that ranking bit for bit, while reranked and approximate
 * searches are held to a recall or a tolerance. The fixture's tests share one store and one random
 * generator, so they may search the store but not change it, and their queries depend on which
 * draws came before.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "src/vector/muvera/maxsim.h"
#include "src/vector/store/vector_store.h"
#include "src/vector/store/errors_testing.h"

namespace ruvonex::vector::store::multivec_ops_test {
namespace {

using muvera::MultiVectorConfig;
using muvera::TokenView;
using types::JsonValue;
using Object = JsonValue::Object;
using Tokens = std::vector<std::vector<float>>;

using testing::error_of;

// Has to be at least the d_proj in use: small_config projects to 8, and the default
// configuration's 16 would just fit.
constexpr std::size_t TOKEN_DIM = 16;

// A small encoding (2 × 8 × 8 = 128 floats) keeps the engine cheap.
MultiVectorConfig small_config() {
  MultiVectorConfig config;
  config.repetitions = 2;
  // Three bits give 2^3 = 8 partitions, the middle factor of the encoding size.
  config.partition_bits = 3;
  config.d_proj = 8;
  return config;
}

// Leaves the filter and max_distance unset, since a multi-vector search refuses both.
input::SearchOptions rerank(input::Rerank r) {
  input::SearchOptions options;
  options.rerank = r;
  return options;
}

// Documents drawn around a few topics: each token is one of its topic's
// centres plus noise, so that MaxSim separates topics clearly.
class TopicCorpus {
 public:
  // The same seed gives the same centres: six per topic, each of TOKEN_DIM floats.
  explicit TopicCorpus(unsigned seed, std::size_t topics = 40) : rng_(seed) {
    std::normal_distribution<float> normal;
    centres_.resize(topics);
    for (auto& topic : centres_) {
      topic.resize(6);
      for (auto& c : topic) {
        c.resize(TOKEN_DIM);
        for (float& x : c) x = normal(rng_);
      }
    }
  }

  // The topic must be below topics(), as nothing checks it here, and noise must be positive for
  // the normal distribution. Each call advances the shared generator, so adding or reordering
  // draws changes all later data.
  Tokens draw(std::size_t n_tokens, std::size_t topic, float noise = 0.4f) {
    std::normal_distribution<float> normal(0.0f, noise);
    // The distribution includes its upper bound, hence the minus one.
    std::uniform_int_distribution<std::size_t> pick(0, centres_[topic].size() - 1);
    Tokens tokens(n_tokens);
    for (auto& t : tokens) {
      // A copy, so the noise added next does not shift the centre for later draws. Several tokens
      // may pick the same centre.
      t = centres_[topic][pick(rng_)];
      for (float& x : t) x += normal(rng_);
    }
    return tokens;
  }
  std::size_t topics() const { return centres_.size(); }

 private:
  std::mt19937 rng_;
  std::vector<std::vector<Tokens::value_type>> centres_;
};

// A temporary token set passed here lives until the end of the full expression, so a search called
// in the same expression can still read it.
std::vector<TokenView> views(const Tokens& t) { return muvera::token_views(t); }

// The exact ranking: (score, id) best first, ties by insertion order.
std::vector<std::pair<float, std::string>> exact_ranking(
    const std::vector<std::pair<std::string, Tokens>>& docs, const Tokens& query) {
  std::vector<std::pair<float, std::string>> ranked;
  for (const auto& [id, tokens] : docs) {
    ranked.emplace_back(muvera::maxsim(views(query), views(tokens)), id);
  }
  // A plain sort could swap documents of equal score, and the tests that compare ids rank by rank
  // would then fail.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  return ranked;
}

TEST(MultiVectorStore, CreationFixesEncodingDimensionAndInnerProduct) {
  auto store = VectorStore::multi_vector_with(TOKEN_DIM, small_config());
  EXPECT_TRUE(store->is_multi_vector());
  // The engine's dimension is that of the encoding, not the 16 of a token.
  EXPECT_EQ(store->dimensions(), 128u);
  EXPECT_EQ(store->metric(), types::Metric::InnerProduct);
  // This store uses the default configuration, whose projection is wider than a four-float token.
  EXPECT_EQ(error_of([] { VectorStore::multi_vector(4); }), "d_proj (16) cannot exceed token_dim (4)");
}

TEST(MultiVectorStore, RefusedItemsLeaveNothingBehind) {
  MultiVectorConfig config = small_config();
  config.max_tokens = 3;
  auto store = VectorStore::multi_vector_with(TOKEN_DIM, config);
  TopicCorpus corpus(1);
  const Tokens good = corpus.draw(2, 0);
  Tokens bad_dim = corpus.draw(3, 0);
  // Three tokens are within max_tokens, so the dimension is the one rule broken. Tokens are
  // counted from 0 in the message: the third is token 2.
  bad_dim[2].resize(8);

  struct Case {
    Tokens tokens;
    std::string message;
  };
  const std::vector<Case> cases{
      {{}, "Cannot store empty token set"},
      {bad_dim, "Token 2 has dimension 8 but expected 16"},
      {corpus.draw(4, 0), "Token count 4 exceeds max_tokens 3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { store->store("x", c.tokens, JsonValue()); }), c.message);
    EXPECT_EQ(store->len(), 0u);
    // len counts live records only; the slot count would also show a slot that was taken and then
    // abandoned.
    EXPECT_EQ(store->records().slot_count(), 0u);
  }
  VectorStore regular({});
  // rfind from position 0 gives 0 only if the message starts with this text; what follows it is
  // left open.
  EXPECT_EQ(error_of([&] { regular.store("x", good, JsonValue()); }).rfind(
                "Cannot store token embeddings in regular store.", 0),
            0u);

  store->store("a", good, JsonValue());
  const auto hits = store->query_with_options(views(good), 1, rerank(input::Rerank::on()));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, "a");
  // Smaller distances are better, so the similarity is negated. The equality is exact: the store
  // has to reach the same float as maxsim.
  EXPECT_EQ(hits[0].distance, -muvera::maxsim(views(good), views(good)));
  EXPECT_TRUE(hits[0].metadata.is_null());
}

TEST(MultiVectorStore, TokenCountBeyondTheStorageLimitIsRefusedBeforeTheRecordIsWritten) {
  MultiVectorConfig config;
  config.d_proj = std::nullopt;  // 1-float tokens: 8 × 16 × 1 floats per encoding
  auto store = VectorStore::multi_vector_with(1, config);
  // 65,536 is 2^16, one more than a 16-bit count can hold.
  const Tokens many(65'536, std::vector<float>{0.5f});
  EXPECT_EQ(error_of([&] { store->store("big", many, JsonValue()); }),
            "Token count overflow (>65K tokens per doc)");
  EXPECT_EQ(store->records().slot_count(), 0u);
  store->store("small", Tokens{{1.0f}}, JsonValue());
  const auto hits = store->query_with_options(views(Tokens{{2.0f}}), 5, rerank(input::Rerank::on()));
  ASSERT_EQ(hits.size(), 1u);
  // The one product is 2.0 × 1.0 = 2, negated. Asking for five results from a store of one gives
  // one.
  EXPECT_EQ(hits[0].distance, -2.0f);
}

TEST(MultiVectorStore, RecordsWithoutTokensKeepTokenEntriesAlignedWithSlots) {
  auto store = VectorStore::multi_vector_with(TOKEN_DIM, small_config());
  TopicCorpus corpus(2);
  const Tokens a = corpus.draw(3, 0);
  store->store("a", a, JsonValue());
  // A plain set takes a vector of the encoding's 128 floats. This record sits between a and b: had
  // it added no token entry, b's tokens would be at position 1 while its record is in slot 2, and
  // b would be scored with the wrong tokens.
  store->set("plain", std::vector<float>(128, 0.0f), JsonValue());  // no tokens
  const Tokens b = corpus.draw(3, 1);
  store->store("b", b, JsonValue(Object{{"k", 1}}));
  const auto hits = store->query_with_options(views(b), 3, rerank(input::Rerank::on()));
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].id, "b");
  EXPECT_EQ(hits[0].distance, -muvera::maxsim(views(b), views(b)));
  EXPECT_EQ(hits[0].metadata, JsonValue(Object{{"k", 1}}));
  // The record without tokens scores 0.
  for (const auto& h : hits) {
    if (h.id == "plain") {
      // Negative and positive zero compare equal, so either sign passes.
      EXPECT_EQ(h.distance, -0.0f);
    }
  }
}

TEST(MultiVectorStore, QueriesAreCheckedBeforeAnyStrategy) {
  auto store = VectorStore::multi_vector_with(TOKEN_DIM, small_config());
  TopicCorpus corpus(3);
  store->store("a", corpus.draw(2, 0), JsonValue());
  // Reranking is off here and left at its default in the other queries, so the refusals are seen
  // under more than one strategy.
  input::SearchOptions filtered = rerank(input::Rerank::off());
  filtered.filter = MetadataFilter(MetadataFilter::Eq{"k", JsonValue(1)});
  input::SearchOptions limited;
  limited.max_distance = 1.0f;
  Tokens short_token = corpus.draw(2, 0);
  short_token[1].resize(3);
  EXPECT_EQ(error_of([&] { store->query_with_options({}, 1, {}); }),
            "Cannot search with empty query tokens");
  EXPECT_EQ(error_of([&] { store->query_with_options(views(corpus.draw(1, 0)), 1, filtered); }),
            "Metadata filters are not yet supported for multi-vector search");
  EXPECT_EQ(error_of([&] { store->query_with_options(views(corpus.draw(1, 0)), 1, limited); }),
            "max_distance is not yet supported for multi-vector search");
  EXPECT_EQ(error_of([&] { store->query_with_options(views(short_token), 1, {}); }),
            "Query token 1 has dimension 3 but expected 16");
  VectorStore regular({});
  EXPECT_EQ(error_of([&] { regular.query_with_options(views(corpus.draw(1, 0)), 1, {}); })
                .rfind("Cannot query regular store with token embeddings.", 0),
            0u);
}

// A seeded corpus in a multi-vector store, every fourth document deleted,
// with the live documents kept aside. Built once: the tests only search it.
struct Corpus {
  // The documents have 4 to 8 tokens and go round the topics in turn. With 40 topics, deleting
  // every fourth document removes all documents of topics 0, 4, 8 and so on, so a query on one of
  // these has its nearest documents deleted. Of 300 documents 225 stay live.
  explicit Corpus(std::size_t n) {
    VectorStoreOptions options;
    options.multi_vector = muvera::StoredMultiVectorConfig{small_config(), TOKEN_DIM};
    options.ef_construction = 40;  // a cheaper build; the searches use ef ≥ 200
    store = std::make_unique<VectorStore>(options);
    for (std::size_t i = 0; i < n; ++i) {
      std::string id = std::string("d").append(std::to_string(i));
      Tokens tokens = topics.draw(4 + i % 5, i % topics.topics());
      store->store(id, tokens, JsonValue(Object{{"i", static_cast<std::int64_t>(i)}}));
      // The id and tokens are moved from only after the store has taken them.
      docs.emplace_back(std::move(id), std::move(tokens));
    }
    std::vector<std::string> gone;
    for (std::size_t i = 0; i < docs.size(); i += 4) gone.push_back(docs[i].first);
    store->delete_batch(gone);
    // erase_if keeps the order of the rest, which exact_ranking needs for its ties.
    std::erase_if(docs, [&](const auto& d) {
      return std::find(gone.begin(), gone.end(), d.first) != gone.end();
    });
  }

  // Initialised before the constructor's body runs, which draws from it.
  TopicCorpus topics{42};
  std::unique_ptr<VectorStore> store;
  std::vector<std::pair<std::string, Tokens>> docs;
};

class MultiVectorCorpusTest : public ::testing::Test {
 protected:
  // Runs before the first test object is built; the members below dereference shared as they are
  // initialised.
  static void SetUpTestSuite() { shared = new Corpus(300); }
  static void TearDownTestSuite() {
    delete shared;
    shared = nullptr;
  }

  static Corpus* shared;
  TopicCorpus& corpus = shared->topics;
  VectorStore* store = shared->store.get();
  const std::vector<std::pair<std::string, Tokens>>& docs = shared->docs;
};

Corpus* MultiVectorCorpusTest::shared = nullptr;

TEST_F(MultiVectorCorpusTest, ExactSearchEqualsMaxSimOverLiveRecords) {
  for (std::size_t q = 0; q < 10; ++q) {
    const Tokens query = corpus.draw(3, q % corpus.topics());
    const auto truth = exact_ranking(docs, query);
    const auto hits = store->query_with_options(views(query), 10, rerank(input::Rerank::on()));
    // Stops the test here, as the loop indexes both lists by rank.
    ASSERT_EQ(hits.size(), 10u);
    for (std::size_t i = 0; i < hits.size(); ++i) {
      EXPECT_EQ(hits[i].distance, -truth[i].first) << "rank " << i;
      EXPECT_EQ(hits[i].id, truth[i].second) << "rank " << i;
    }
  }
}

// Families of ten documents, each a noisy copy of its family's token set:
// a query near one family has exactly that family as its exact top ten,
// well apart from every other document.
TEST(MultiVectorStore, RerankedSearchRecallsExactMaxSim) {
  VectorStoreOptions options;
  options.multi_vector = muvera::StoredMultiVectorConfig{small_config(), TOKEN_DIM};
  options.ef_construction = 40;
  VectorStore store(options);
  std::mt19937 rng(17);
  std::normal_distribution<float> normal;
  std::vector<Tokens> bases(40, Tokens(6, std::vector<float>(TOKEN_DIM)));
  const auto noisy = [&](const Tokens& base, float sigma) {
    Tokens t = base;
    for (auto& token : t) {
      for (float& x : token) x += sigma * normal(rng);
    }
    return t;
  };
  std::vector<std::pair<std::string, Tokens>> docs;
  // By reference: the centres filled in here are used again for the queries.
  for (Tokens& base : bases) {
    for (auto& token : base) {
      for (float& x : token) x = normal(rng);
    }
    for (int member = 0; member < 10; ++member) {
      // Taken before the document is appended, so the number in an id is its index in docs. The
      // distance check below turns an id back into tokens this way, which holds because nothing is
      // deleted.
      std::string id = std::string("d").append(std::to_string(docs.size()));
      Tokens tokens = noisy(base, 0.3f);
      store.store(id, tokens, JsonValue());
      docs.emplace_back(std::move(id), std::move(tokens));
    }
  }
  double found = 0;
  double wanted = 0;
  for (std::size_t q = 0; q < bases.size(); q += 2) {
    Tokens query = noisy(bases[q], 0.3f);
    // Keeps the first four of the six tokens, so a query is shorter than the documents.
    query.resize(4);
    const auto truth = exact_ranking(docs, query);
    std::set<std::string> top;
    for (std::size_t i = 0; i < 10; ++i) top.insert(truth[i].second);
    const auto hits = store.search_multi_rerank(views(query), 10, input::Rerank::DEFAULT_FACTOR);
    ASSERT_EQ(hits.size(), 10u);
    for (std::size_t i = 0; i < hits.size(); ++i) {
      found += top.count(hits[i].id);
      // Holds for every hit, also one outside the true top ten: approximation may choose the wrong
      // candidates but not misstate their scores.
      EXPECT_EQ(hits[i].distance, -muvera::maxsim(views(query), views(docs[std::stoul(hits[i].id.substr(1))].second)));
      if (i > 0) {
        EXPECT_LE(hits[i - 1].distance, hits[i].distance);
      }
    }
    wanted += 10;
  }
  // Twenty queries want 200 documents, of which at least 180 must be found.
  EXPECT_GE(found / wanted, 0.9);
}

TEST_F(MultiVectorCorpusTest, ApproximateSearchReportsEncodingDistances) {
  const Tokens query = corpus.draw(3, 5);
  const auto hits = store->query_with_options(views(query), 5, rerank(input::Rerank::off()));
  // The engine's five nearest may name deleted records, which are left out.
  ASSERT_FALSE(hits.empty());
  ASSERT_LE(hits.size(), 5u);
  const std::vector<float> encoded = store->muvera_encoder()->encode_query(views(query));
  for (const auto& h : hits) {
    const auto record = store->get(h.id);
    ASSERT_TRUE(record);
    float dot = 0;
    for (std::size_t j = 0; j < encoded.size(); ++j) dot += encoded[j] * record->first[j];
    // The tolerance is relative, with a floor of 0.001: a product of 50 may be off by 0.05, one of
    // 0.2 by 0.001.
    EXPECT_NEAR(h.distance, -dot, 1e-3f * std::max(1.0f, std::abs(dot)));
  }
}

TEST(MultiVectorStore, CompactionKeepsResultsUnchanged) {
  // A store of its own, because this test changes it: 38 of the 150 documents are deleted and 112
  // remain.
  Corpus c(150);
  VectorStore* store = c.store.get();
  for (std::size_t i = 1; i < c.docs.size(); i += 11) {
    // Eleven documents are stored again with the same tokens but null metadata, leaving their old
    // slots dead as well. The metadata check after compaction covers both kinds of record.
    store->store(c.docs[i].first, c.docs[i].second, JsonValue());  // replaced: a new slot
  }
  TopicCorpus& corpus = c.topics;
  std::vector<Tokens> queries;
  std::vector<std::vector<SearchResult>> exact;
  std::vector<std::vector<SearchResult>> reranked;
  for (std::size_t q = 0; q < 8; ++q) {
    queries.push_back(corpus.draw(3, q));
    exact.push_back(store->query_with_options(views(queries.back()), 10, rerank(input::Rerank::on())));
    // With ten results and a factor of 1000, the candidates far outnumber the 112 live records, so
    // a rebuilt index should not change the answer by missing some.
    reranked.push_back(store->search_multi_rerank(views(queries.back()), 10, 1000));
  }
  // Proves that there was something to remove; otherwise the comparison below would show nothing.
  ASSERT_GT(store->compact(), 0u);
  for (std::size_t q = 0; q < queries.size(); ++q) {
    const auto e = store->query_with_options(views(queries[q]), 10, rerank(input::Rerank::on()));
    const auto r = store->search_multi_rerank(views(queries[q]), 10, 1000);
    ASSERT_EQ(e.size(), exact[q].size());
    ASSERT_EQ(r.size(), reranked[q].size());
    for (std::size_t i = 0; i < e.size(); ++i) {
      EXPECT_EQ(e[i].id, exact[q][i].id);
      EXPECT_EQ(e[i].distance, exact[q][i].distance);
      EXPECT_EQ(e[i].metadata, exact[q][i].metadata);
    }
    // Only distances are compared here, so records of equal score may change places.
    for (std::size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i].distance, reranked[q][i].distance);
  }
}

// No records means an empty result, not an error; the corpus only supplies query tokens.
TEST(MultiVectorStore, EmptyStoreTakesTheRerankPath) {
  auto store = VectorStore::multi_vector_with(TOKEN_DIM, small_config());
  TopicCorpus corpus(9);
  EXPECT_TRUE(store->query_with_options(views(corpus.draw(2, 0)), 3, rerank(input::Rerank::on()))
                  .empty());
}

}  // namespace
}  // namespace ruvonex::vector::store::multivec_ops_test
