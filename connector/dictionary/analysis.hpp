#pragma once
// The analysis of a data source's schema into its data dictionary:
//
//   AnalyzeDataSource ──> (background task) analyzeInBackground
//     schema read (the data source's SchemaReader) ─> redaction of the sample rows
//     ─> selection of the chosen tables ─> AI stage: batches of ten through the backend's
//     POST /api/data-dictionary/analyze, the plain conversion for every batch that fails
//     ─> merge by table name into the stored record ─> "completed" ─> publication to the backend
//
// Every step is published through UpdateProgress (progress_tracker.hpp). While an AI stage runs,
// `core::aiAnalysisRunning` is set (under `core::aiAnalysisMu`), and the configuration refresh and
// the manual dictionary synchronisation skip their turn. The flag stays set as long as any AI
// stage runs: overlapping analyses are counted.
//
// Threads: AnalyzeDataSource returns at once; each analysis runs in a task of its own, with no
// limit and no queue. Every change to the stored record is made under `inMemoryConfig.mu` held for
// writing; the schema read, the AI calls and the publication run without any lock.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "connector/core/config_manager.hpp"
#include "connector/core/data_dictionary.hpp"
#include "connector/datasources/schema_reader.hpp"
#include "connector/support/error.hpp"

namespace connector::dictionary {

/// Tables sent to the AI per call.
inline constexpr std::size_t kAIBatchSize = 10;
/// The table limit passed to the schema reader when tables are selected.
inline constexpr int kSelectionTableLimit = 9999;
/// Sample values per column in the plain conversion.
inline constexpr std::size_t kPlainSampleValues = 5;

/// Starts an analysis of the data source and returns at once with a copy of its dictionary as it
/// stood when the analysis started (status "analyzing"). The data source's dictionary is reused
/// when it has one (only its status and last update change); else a new record with a fresh UUID
/// is stored. A second start while an analysis of the same data source runs is not refused: both
/// run on the same record. Errors: "datasource não encontrado: <id>" (nothing stored or started).
Result<core::DataDictionary> AnalyzeDataSource(const std::string& datasource_id, std::int64_t max_tables,
                                               std::int64_t sample_rows, std::vector<std::string> selected_tables);

/// The whole background analysis of `dict` (whose ID is `dictionary_id`). Its error ends the
/// analysis: the task stores status "error" and publishes one final update.
Result<void> analyzeInBackground(const core::DictionaryPtr& dict, const std::string& dictionary_id,
                                 const core::DataSource& ds, std::int64_t max_tables, std::int64_t sample_rows,
                                 const std::vector<std::string>& selected_tables);

/// The AI stage: batches of ten, each through analyzeTableBatch or, when that fails, the plain
/// conversion; without a token the plain conversion of every table. Always yields a list.
std::vector<core::TableMetadata> analyzeWithAI(const std::string& dictionary_id,
                                               const std::vector<datasources::RawTableInfo>& tables);

/// One call of the backend's AI for a batch. A reply that does not decode yields the plain
/// conversion of the batch (no error); a refused or failed call is an error.
Result<std::vector<core::TableMetadata>> analyzeTableBatch(std::span<const datasources::RawTableInfo> batch);

/// The plain conversion: "Tabela <name>", "Campo <column>", up to five sample values per column
/// (redacted), the reader's indexes.
core::TableMetadata convertSingleTable(const datasources::RawTableInfo& table);
std::vector<core::TableMetadata> convertWithoutAI(std::span<const datasources::RawTableInfo> tables);

/// The stored tables merged with the analysed ones: a table of the result replaces a stored table
/// of the same name in its place, new ones follow in the result's order, names stay unique.
core::NullableList<core::TableMetadata> mergeTables(const std::vector<core::TableMetadata>& stored,
                                                    const std::vector<core::TableMetadata>& analysed);

/// The automatic publication after an analysis or an edit: POST /api/connector/dictionaries/publish
/// with the data source's name and the default description, always public.
Result<void> sendDictionaryToBackend(const core::DictionaryPtr& dict);

/// A new random UUID (version 4) in its 36-character text form.
std::string newDictionaryID();

/// Analyses started and not finished yet; waiting for them to end (tests).
std::size_t analysesRunning();
bool waitForAnalysesForTests(std::chrono::milliseconds timeout);

}  // namespace connector::dictionary
