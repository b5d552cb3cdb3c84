"""Stand-in host SellerSprite exceptions."""


class SellerSpriteConfigError(Exception):
    """The SellerSprite settings cannot give a usable login."""
