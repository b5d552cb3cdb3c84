"""One SIF traffic export of two sections from a stand-in SIF client: the
job folder's files, with the request's login kept out of every file."""

import json

TITLE = "SIF traffic export into a job folder"


def run(demo):
    from quarlo.sif.client import SifApiClient
    from quarlo.sif.common import parse_asins
    from quarlo.sif.config import SifSettings
    from quarlo.sif.domain.models import SifRunRequest
    from quarlo.sif.traffic.provider import SifTrafficProvider

    client = SifApiClient(settings=SifSettings(username="ops@seller.example"))
    provider = SifTrafficProvider(client=client)
    asin = parse_asins(" b0c1x2y3z4 , b0other ")[0]
    request = SifRunRequest(asin=asin, site="gb", sections=["kw", "structure"], time_piece_value=30,
                            params={"asin": asin, "sif_password": "typed-at-the-prompt"},
                            sif_password="typed-at-the-prompt")
    result = provider.run(request, default_output_dir=demo.root / "sif")
    demo.show("job", result.job_id)
    demo.show("SIF calls", [f"{method} {path}" for method, path, _ in client.calls])
    demo.say(f"  files in {result.root_dir}:")
    root = demo.root / "sif" / result.job_id
    for path in sorted(root.iterdir()):
        demo.say(f"    {path.name} ({path.stat().st_size} bytes)")
    params = json.loads((root / "params.json").read_text(encoding="utf-8"))
    demo.show("params.json params", params["params"])
    demo.show("auth_mode", params["auth_mode"])
    demo.show("summary", result.summary)
