#pragma once

// The consumer's own library named "base", beside the tree's observed::base.
int ownBaseAnswer(int unused);
