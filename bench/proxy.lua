-- wrk script: requests go to the proxy with absolute URIs, as a browser's do.
-- The origin is given in the environment as ORIGIN (host:port).
local origin = os.getenv("ORIGIN") or "127.0.0.1:8000"
request = function()
  return wrk.format("GET", "http://" .. origin .. "/", {["Host"] = origin})
end
