// Classes outside this client that some columns point to; only the pointers exist here.
#pragma once

namespace db {

class CommitBuilder;
class Change;

}  // namespace db
