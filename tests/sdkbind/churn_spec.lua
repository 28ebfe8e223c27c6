-- Listeners that come and go leave the memory bounded by the listeners alive at once. The
-- churn (soak/churn.lua, which `make soak` runs a million cycles long) runs in a gwhost of
-- its own, so that the resident memory it measures is the churn's alone.
local loop = require "loop"

local sanitized = (os.getenv("GW_SANITIZE") or "") ~= ""

describe("listener churn", function()
  it("of every kind, in both deregistration modes, grows the resident memory by less than 1 MB", function()
    -- 100 000 cycles after 10 000 of warm-up; fewer where every call costs far more (a
    -- cycle that kept 144 bytes, as most kinds once did, still exceeds the bound fourfold).
    -- Memcheck's own allocator keeps what is freed for a while, so there the churn runs for
    -- its errors alone.
    local cycles, warmup = 100000, 10000
    if loop.memcheck then
      cycles, warmup = 300, 100
    elseif sanitized or loop.emulator then
      cycles, warmup = 30000, 10000
    end
    local limit_kb = 1024
    local asan = (os.getenv("ASAN_OPTIONS") or "") .. ":quarantine_size_mb=0:detect_leaks=0"
    local rc, out, err = loop.run_script("soak/churn.lua", {
      CHURN_CYCLES = cycles, CHURN_WARMUP = warmup, CHURN_LIMIT_KB = 1e9,
      -- ASan would hold every freed block in its quarantine, which is not ours to bound.
      ASAN_OPTIONS = asan,
    }, 600)
    assert.equal(0, rc, err)
    local seen = 0
    for mode, kind, n, first, second in out:gmatch("churn (%S+) (%S+) (%d+) (%-?%d+) (%-?%d+)\n") do
      seen = seen + 1
      assert.equal(cycles, tonumber(n))
      if not loop.memcheck then
        local grown = tonumber(first) + tonumber(second)
        assert.truthy(grown < limit_kb, string.format("%s listeners (%s): %d kB in %d cycles",
          kind, mode, grown, cycles))
      end
    end
    assert.equal(18, seen, out)
  end)
end)
