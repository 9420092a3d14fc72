// Export of an Arrow field tree as ArrowSchema structs.
#include "storage/arrow/ArrowField.h"

#include "storage/arrow/ArrowExportCounters.h"

#include <memory>

namespace db::arrow {

namespace {

// The private data of one exported schema node: the texts its struct points to and its children.
struct ExportedSchema {
    std::string format;
    std::string name;
    std::vector<std::unique_ptr<ArrowSchema>> children;
    std::vector<ArrowSchema*> childPointers;

    ExportedSchema() { detail::countSchemaNode(1); }
    // Releases the children still owned here (not moved out by a consumer, nor left unfilled by a
    // failed export).
    ~ExportedSchema() {
        for (ArrowSchema* child : childPointers) {
            if (child->release != nullptr) {
                child->release(child);
            }
        }
        detail::countSchemaNode(-1);
    }
    ExportedSchema(const ExportedSchema&) = delete;
    ExportedSchema& operator=(const ExportedSchema&) = delete;
};

void releaseSchema(ArrowSchema* schema) {
    delete static_cast<ExportedSchema*>(schema->private_data);
    schema->release = nullptr;
}

}  // namespace

void exportSchema(const ArrowField& field, ArrowSchema* out) {
    auto owned = std::make_unique<ExportedSchema>();
    owned->format = field.format;
    owned->name = field.name;
    for (const ArrowField& child : field.children) {
        owned->children.push_back(std::make_unique<ArrowSchema>());
        owned->childPointers.push_back(owned->children.back().get());
        owned->children.back()->release = nullptr;
        exportSchema(child, owned->children.back().get());
    }
    *out = ArrowSchema{};
    out->format = owned->format.c_str();
    out->name = owned->name.c_str();
    out->metadata = nullptr;
    out->flags = field.nullable ? ARROW_FLAG_NULLABLE : 0;
    out->n_children = static_cast<int64_t>(owned->childPointers.size());
    out->children = owned->childPointers.empty() ? nullptr : owned->childPointers.data();
    out->dictionary = nullptr;
    out->release = releaseSchema;
    out->private_data = owned.release();
}

}  // namespace db::arrow
