#pragma once
// Placeholder until the records land.
