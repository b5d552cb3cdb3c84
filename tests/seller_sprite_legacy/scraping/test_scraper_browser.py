"""The collector in a real headless Chromium against the fake site."""

import asyncio
import stat

from quarlo.seller_sprite_legacy.domain.models import SellerSpriteCollectOptions


def test_login_status_of_a_fresh_profile(scraper, site, profile_config, tmp_path):
    result = scraper.login_status(options=SellerSpriteCollectOptions(), run_id="r1", run_dir=tmp_path / "run")
    assert list(result) == ["profile_dir", "current_url", "logged_in", "files", "captcha_required"]
    assert result["profile_dir"] == str(profile_config / "seller_sprite" / "browser_profile")
    assert result["current_url"] == site.url("/v3/keyword-miner")
    assert result["logged_in"] is False and result["captcha_required"] is False
    assert "未登录" in result["files"]["login_status_html"].read_text()
    for folder in (profile_config / "seller_sprite", profile_config / "seller_sprite" / "browser_profile"):
        assert stat.S_IMODE(folder.stat().st_mode) == 0o700
